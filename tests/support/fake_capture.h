#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "video/capture.h"

namespace rh::test {

// A capture that the test drives: it reports frames and configurations through the callbacks
// the host gave it, and counts the credits returned.
class FakeCapture final : public Capture {
public:
    FakeCapture(CaptureSettings s, CaptureCallbacks c) : settings(s), callbacks(std::move(c)) {}
    void start(std::function<void(bool)> done) override { startDone = std::move(done); }
    void stop() override { ++stops; }
    void releaseFrame(std::size_t count) override { released += count; }

    void finishStart(bool ok) {
        auto done = std::move(startDone);
        startDone = nullptr;
        done(ok);
    }

    CaptureSettings settings;
    CaptureCallbacks callbacks;
    std::function<void(bool)> startDone;
    int stops = 0;
    std::size_t released = 0;
};

class FakeCaptureFactory final : public CaptureFactory {
public:
    std::shared_ptr<Capture> makeCapture(const CaptureSettings& settings, CaptureCallbacks callbacks) override {
        auto capture = std::make_shared<FakeCapture>(settings, std::move(callbacks));
        captures.push_back(capture);
        return capture;
    }
    FakeCapture& last() { return *captures.back(); }
    std::vector<std::shared_ptr<FakeCapture>> captures;
};

}  // namespace rh::test
