#pragma once

#include <functional>
#include <string>

namespace rh {

enum class DesktopKind { x11, wayland };

// What the session tells about its window system.
struct SessionSignals {
    std::string forced;          // REMOTE_HOST_DESKTOP: "x11", "wayland", or anything else for no choice
    std::string sessionType;     // XDG_SESSION_TYPE
    std::string waylandDisplay;  // WAYLAND_DISPLAY
};

// The desktop to share: the forced one when REMOTE_HOST_DESKTOP names one; Wayland in a Wayland
// session (XDG_SESSION_TYPE "wayland", or no session type and a WAYLAND_DISPLAY) whose desktop
// portal offers both screen casting and remote desktop; X11 otherwise (an X11 session, a
// Wayland session's Xwayland without a usable portal). `portalOffersBoth` is asked only in a
// Wayland session that forces nothing.
DesktopKind chooseDesktop(const SessionSignals& session, const std::function<bool()>& portalOffersBoth);

// The signals of this process's environment.
SessionSignals sessionSignals();

}  // namespace rh
