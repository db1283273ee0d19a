#pragma once

#include <memory>
#include <string>

#include "platform/desktop_environment.h"
#include "platform/main_loop.h"
#include "platform/preferences.h"

namespace rh {

// The desktop of the session the program runs in: Wayland through the desktop portal when the
// session is a Wayland one and its portal offers screen casting and remote desktop, X11
// otherwise; REMOTE_HOST_DESKTOP=x11|wayland forces one (chooseDesktop).
class LinuxDesktopFactory final : public DesktopEnvironmentFactory {
public:
    LinuxDesktopFactory(MainLoop& loop, Preferences& prefs) : loop_(loop), prefs_(prefs) {}
    std::unique_ptr<DesktopEnvironment> create() override;

private:
    MainLoop& loop_;
    Preferences& prefs_;
};

}  // namespace rh
