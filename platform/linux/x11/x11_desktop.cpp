/*
 * Joins a capture factory and an XTest poster under one display name; the poster connects while
 * the desktop is being constructed, and a failed connection shows in its connected() rather than
 * as an exception.
 */
#include "platform/linux/x11/x11_desktop.h"

#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/xtest_event_poster.h"

namespace rh {
namespace {

class X11Desktop final : public DesktopEnvironment {
public:
    X11Desktop(MainLoop& loop, const std::string& displayName)
        : backends_(std::make_shared<X11CaptureFactory>(displayName)), events_(loop, displayName) {}

    // Shared, so a caller may keep the factory after the desktop is gone; the reference from
    // events() ends with the desktop.
    std::shared_ptr<CaptureBackendFactory> captureBackends() override { return backends_; }
    EventPoster& events() override { return events_; }
    std::string kind() const override { return "X11"; }

private:
    std::shared_ptr<X11CaptureFactory> backends_;
    XTestEventPoster events_;
};

}  // namespace

X11DesktopFactory::X11DesktopFactory(MainLoop& loop, std::string displayName)
    : loop_(loop), displayName_(std::move(displayName)) {}

std::unique_ptr<DesktopEnvironment> X11DesktopFactory::create() {
    return std::make_unique<X11Desktop>(loop_, displayName_);
}

}  // namespace rh
