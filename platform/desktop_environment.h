#pragma once

#include <memory>
#include <string>

#include "platform/capture_backend.h"
#include "platform/event_poster.h"

namespace rh {

// The desktop the host shares for one run of the service: where pictures of the main display
// come from and where the controller's input goes. The host makes one when the service starts and
// lets it go when the service stops; a desktop that must ask the owner for access (a portal
// dialog) asks once, when it is made.
class DesktopEnvironment {
public:
    virtual ~DesktopEnvironment() = default;
    // Shared: a capture that is still starting may outlive the environment by a moment.
    virtual std::shared_ptr<CaptureBackendFactory> captureBackends() = 0;
    virtual EventPoster& events() = 0;
    // What kind of desktop this is, for the owner ("X11", "Wayland").
    virtual std::string kind() const = 0;
};

// Makes the desktop environment of the session the program runs in.
class DesktopEnvironmentFactory {
public:
    virtual ~DesktopEnvironmentFactory() = default;
    virtual std::unique_ptr<DesktopEnvironment> create() = 0;
};

}  // namespace rh
