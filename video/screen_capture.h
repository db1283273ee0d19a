#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/capture_backend.h"
#include "platform/compression_session.h"
#include "platform/jpeg_encoder.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "platform/task_queue.h"
#include "video/capture.h"
#include "video/frame_credit.h"
#include "video/stream_quality.h"
#include "video/video_encoder.h"
#include "video/video_pacing.h"

namespace rh {

// What startCapturing() throws once stop() has handed the pipeline to its teardown.
class CaptureCancelled : public std::runtime_error {
public:
    CaptureCancelled() : std::runtime_error("the capture was stopped before it started") {}
};

// What screen captures are made of. Everything referred to outlives the captures.
struct CaptureEnvironment {
    MainLoop& loop;
    TaskQueueFactory& queues;
    CaptureBackendFactory& backends;
    JpegEncoder& jpeg;
    CompressionSessionFactory& sessions;
    // Held by every capture for its life: what `backends` belongs to (a capture that is still
    // starting may outlive the desktop it was made for).
    std::shared_ptr<const void> keepAlive;
};

// Captures the main display for one pairing and turns its pictures into frames: JPEG files in
// the image modes, H.264 access units in video mode. Output is paced, never queued: a picture is
// taken only when a frame can go out (a credit is free and the pacing interval has passed since
// the last one), and it is taken then, so that what is sent is what the screen shows at that
// moment. In video mode, once the screen has stayed still a quarter of a second after a frame,
// that picture is made sharper with refinement frames, paced and paid for like any others, until
// the encoder has nothing left to refine; a change ends it at once. Nothing else is taken, encoded
// or sent while the screen does not change.
//
// Threads: the owner's thread (the main thread) creates it, starts it and stops it, and hears of
// the start and of a failure. Everything else — the backend, the encoder, the credits, the pacing
// and its timer, the owner's frame sink — lives on the capture queue
// ("com.velmorasolen.remote.host.capture"): built there by the start, used there, and torn down
// there by the task stop() posts. The frames go to the sink there. The owner's calls only post to
// the queue, so no lock is shared between the two threads.
class ScreenCapture final : public Capture {
public:
    // Makes its queue and starts nothing. `settings.minimumInterval` is the pacing interval
    // between two video encodes; pictures in the image modes are taken 1/8 s apart at least.
    ScreenCapture(const CaptureEnvironment& environment, const CaptureSettings& settings,
                  CaptureCallbacks callbacks);
    // Stops it.
    ~ScreenCapture() override;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Runs the start on the capture queue; `done` follows on the owner's thread, unless stop()
    // came first.
    void start(std::function<void(bool started)> done) override;
    // Final, any number of times: posts the teardown to the capture queue. Nothing is reported
    // to the owner after it returns.
    void stop() override;
    void post(std::function<void()> task) override;

    // The start itself, on the capture queue: connects to the display, finds the main display,
    // creates the encoder in video mode and starts the backend. Throws the backend's error,
    // HostError "无法找到主显示器。", the encoder's HostError, or CaptureCancelled after stop();
    // what it made waits for the teardown then.
    void startCapturing();

private:
    class Pipeline;

    std::shared_ptr<TaskQueue> queue_;
    MainLoop& loop_;
    // Until stop(), which hands it to its teardown on the queue.
    std::unique_ptr<Pipeline> pipeline_;
    // Ends with stop(): the reports already posted to the owner's thread find it over.
    std::optional<Lifetime> reporting_;
};

// The captures the host makes for its pairings.
class ScreenCaptureFactory final : public CaptureFactory {
public:
    explicit ScreenCaptureFactory(const CaptureEnvironment& environment) : environment_(environment) {}
    std::shared_ptr<Capture> makeCapture(const CaptureSettings& settings,
                                         CaptureCallbacks callbacks) override;

private:
    CaptureEnvironment environment_;
};

// Screen captures of each desktop the host runs on, on the program's queues and encoders.
class ScreenCapturePipelines final : public CapturePipelineFactory {
public:
    ScreenCapturePipelines(MainLoop& loop, TaskQueueFactory& queues, JpegEncoder& jpeg,
                           CompressionSessionFactory& sessions)
        : loop_(loop), queues_(queues), jpeg_(jpeg), sessions_(sessions) {}
    std::unique_ptr<CaptureFactory> forDesktop(DesktopEnvironment& desktop) override;

private:
    MainLoop& loop_;
    TaskQueueFactory& queues_;
    JpegEncoder& jpeg_;
    CompressionSessionFactory& sessions_;
};

}  // namespace rh
