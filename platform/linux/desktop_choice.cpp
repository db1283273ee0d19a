/*
 * Reads the session's environment into plain strings and picks the desktop from them, so the
 * choice itself touches no environment.
 */
#include "platform/linux/desktop_choice.h"

#include <cstdlib>

namespace rh {

DesktopKind chooseDesktop(const SessionSignals& session, const std::function<bool()>& portalOffersBoth) {
    if (session.forced == "x11") return DesktopKind::x11;
    if (session.forced == "wayland") return DesktopKind::wayland;
    // A non-empty type outweighs the display: "tty" with WAYLAND_DISPLAY set still gives X11.
    const bool wayland =
        session.sessionType == "wayland" || (session.sessionType.empty() && !session.waylandDisplay.empty());
    return wayland && portalOffersBoth() ? DesktopKind::wayland : DesktopKind::x11;
}

SessionSignals sessionSignals() {
    const auto read = [](const char* name) {
        const char* value = std::getenv(name);
        // Unset reads as empty; std::string must not be built from null.
        return std::string(value ? value : "");
    };
    // Positional: must follow SessionSignals' field order.
    return {read("REMOTE_HOST_DESKTOP"), read("XDG_SESSION_TYPE"), read("WAYLAND_DISPLAY")};
}

}  // namespace rh
