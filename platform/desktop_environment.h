#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/capture_backend.h"
#include "platform/event_poster.h"

namespace rh {

// Whether the owner let the host share a desktop that asks (a portal dialog).
enum class DesktopAccess {
    granted,      // pictures and input may flow
    asking,       // the system's dialog waits for the owner's answer
    refused,      // the owner refused or closed the dialog
    failed,       // the system could not ask, or ended the sharing; failure() says why
    unavailable,  // the session offers no way to ask (no desktop portal)
};

// The desktop the host shares for one run of the service: where pictures of the main display
// come from and where the controller's input goes. The host makes one when the service starts and
// lets it go when the service stops; a desktop that must ask the owner for access (a portal
// dialog) asks once, when it is made, and keeps the answer for the whole run.
class DesktopEnvironment {
public:
    virtual ~DesktopEnvironment() = default;
    // Whether the system asks the owner before sharing this desktop; only such a desktop reports
    // its kind and access to the owner.
    virtual bool asksOwner() const { return false; }
    // Where the owner's answer stands. A desktop that asks nobody is granted from the start.
    virtual DesktopAccess access() const { return DesktopAccess::granted; }
    // Whether a grant is remembered for later runs, so that they ask nobody.
    virtual bool remembersAccess() const { return true; }
    // Why access failed, in the system's words; empty otherwise.
    virtual std::string failure() const { return {}; }
    // `changed` runs on the main thread after every change of access(), until the environment goes.
    virtual void watchAccess(std::function<void()> changed) { (void)changed; }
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
