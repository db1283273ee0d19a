#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_loop.h"
#include "platform/task_queue.h"
#include "video/capture.h"
#include "video/frame_wire.h"

namespace rh::test {

// A capture queue that is the test's thread: posted tasks run at once, timers run on the test's
// main loop (none without one).
class InlineTaskQueue final : public TaskQueue {
public:
    explicit InlineTaskQueue(MainLoop* clock) : clock_(clock) {}
    void post(std::function<void()> task) override { task(); }
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override {
        return clock_ ? clock_->schedule(seconds, repeats, std::move(fire)) : nullptr;
    }
    bool isCurrent() const override { return true; }

private:
    MainLoop* clock_;
};

// A capture that the test drives: it hands frames and configurations to the sink the host gave
// it, on the test's thread as if on the capture queue, and counts the credits returned.
class FakeCapture final : public Capture, public CaptureSequence {
public:
    FakeCapture(CaptureSettings s, CaptureCallbacks c, MainLoop* clock)
        : settings(s), callbacks(std::move(c)), queue_(std::make_shared<InlineTaskQueue>(clock)) {}
    void start(std::function<void(bool)> done) override {
        startDone = std::move(done);
        if (callbacks.sink) callbacks.sink->attach(*this);
    }
    // Lets go of the sink, as a capture's teardown does.
    void stop() override {
        ++stops;
        callbacks.sink.reset();
    }
    void post(std::function<void()> task) override { task(); }
    void releaseFrame(std::size_t count) override { released += count; }
    std::shared_ptr<TaskQueue> queue() override { return queue_; }
    void adapt(const StreamTarget& target) override { targets.push_back(target); }
    void requestKeyFrame() override { keyFrameRequests.push_back(released); }

    void finishStart(bool ok) {
        auto done = std::move(startDone);
        startDone = nullptr;
        done(ok);
    }
    // The encoder's configuration, handed to the sink.
    void configure(const VideoConfiguration& configuration) {
        if (callbacks.sink) callbacks.sink->configured(configuration);
    }
    // A frame of `bytes`, behind the room for the packet header that the capture leaves in its mode.
    void frame(const std::vector<std::uint8_t>& bytes, std::optional<bool> keyFrame) {
        const std::size_t room = settings.video      ? VideoWire::headerSize
                                 : settings.frameAck ? FrameWire::headerSize
                                                     : 0;
        std::string buffer(room, '\0');
        buffer.append(bytes.begin(), bytes.end());
        if (callbacks.sink) callbacks.sink->frame(CapturedFrame{std::move(buffer), room, keyFrame});
    }

    CaptureSettings settings;
    CaptureCallbacks callbacks;
    std::function<void(bool)> startDone;
    int stops = 0;
    std::size_t released = 0;
    std::vector<StreamTarget> targets;          // as adapted, in order
    std::vector<std::size_t> keyFrameRequests;  // the credits returned so far, at each

private:
    std::shared_ptr<InlineTaskQueue> queue_;
};

class FakeCaptureFactory final : public CaptureFactory {
public:
    // `clock` runs the timers of the captures' queues.
    explicit FakeCaptureFactory(MainLoop* clock = nullptr) : clock_(clock) {}
    std::shared_ptr<Capture> makeCapture(const CaptureSettings& settings, CaptureCallbacks callbacks) override {
        auto capture = std::make_shared<FakeCapture>(settings, std::move(callbacks), clock_);
        captures.push_back(capture);
        return capture;
    }
    FakeCapture& last() { return *captures.back(); }
    std::vector<std::shared_ptr<FakeCapture>> captures;

private:
    MainLoop* clock_;
};

}  // namespace rh::test
