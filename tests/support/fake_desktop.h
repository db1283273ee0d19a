#pragma once

#include <memory>
#include <string>

#include "platform/desktop_environment.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_event_poster.h"
#include "video/capture.h"

namespace rh::test {

// A desktop whose input goes to the test's event poster and whose pictures come from the backends
// the test gives it (none where the host's captures come from FakeCapturePipelines).
// A desktop made with `asks` reports its access as a portal desktop would; the test changes it
// with setAccess().
class FakeDesktop final : public DesktopEnvironment {
public:
    FakeDesktop(FakeEventPoster& events, std::shared_ptr<CaptureBackendFactory> backends, int& alive)
        : events_(events), backends_(std::move(backends)), alive_(alive) {
        ++alive_;
    }
    ~FakeDesktop() override { --alive_; }
    std::shared_ptr<CaptureBackendFactory> captureBackends() override { return backends_; }
    EventPoster& events() override { return events_; }
    std::string kind() const override { return asks ? "Wayland" : "fake"; }
    bool asksOwner() const override { return asks; }
    DesktopAccess access() const override { return access_; }
    bool remembersAccess() const override { return remembers; }
    std::string failure() const override { return "portal gone"; }
    void watchAccess(std::function<void()> changed) override { watcher_ = std::move(changed); }

    // Reports a new access, as the system's answer would.
    void setAccess(DesktopAccess access) {
        access_ = access;
        if (watcher_) watcher_();
    }

    bool asks = false;
    bool remembers = true;

private:
    DesktopAccess access_ = DesktopAccess::granted;
    std::function<void()> watcher_;
    FakeEventPoster& events_;
    std::shared_ptr<CaptureBackendFactory> backends_;
    int& alive_;
};

class FakeDesktopFactory final : public DesktopEnvironmentFactory {
public:
    explicit FakeDesktopFactory(FakeEventPoster& events,
                                std::shared_ptr<CaptureBackendFactory> backends = nullptr)
        : events_(events), backends_(std::move(backends)) {}
    std::unique_ptr<DesktopEnvironment> create() override {
        ++created;
        auto desktop = std::make_unique<FakeDesktop>(events_, backends_, alive);
        desktop->asks = asks;
        desktop->remembers = remembers;
        if (asks) desktop->setAccess(initialAccess);
        last = desktop.get();
        return desktop;
    }
    int created = 0;
    int alive = 0;
    // What the next desktops are like.
    bool asks = false;
    bool remembers = true;
    DesktopAccess initialAccess = DesktopAccess::asking;
    FakeDesktop* last = nullptr;  // the newest desktop; valid while alive counts it

private:
    FakeEventPoster& events_;
    std::shared_ptr<CaptureBackendFactory> backends_;
};

// Every desktop's captures come from one fake capture factory the test drives.
class FakeCapturePipelines final : public CapturePipelineFactory {
public:
    explicit FakeCapturePipelines(CaptureFactory& captures) : captures_(captures) {}
    std::unique_ptr<CaptureFactory> forDesktop(DesktopEnvironment&) override {
        return std::make_unique<Forwarding>(captures_);
    }

private:
    class Forwarding final : public CaptureFactory {
    public:
        explicit Forwarding(CaptureFactory& to) : to_(to) {}
        std::shared_ptr<Capture> makeCapture(const CaptureSettings& settings,
                                             CaptureCallbacks callbacks) override {
            return to_.makeCapture(settings, std::move(callbacks));
        }

    private:
        CaptureFactory& to_;
    };
    CaptureFactory& captures_;
};

}  // namespace rh::test
