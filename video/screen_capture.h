#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/capture_backend.h"
#include "platform/compression_session.h"
#include "platform/jpeg_encoder.h"
#include "platform/main_loop.h"
#include "platform/task_queue.h"
#include "video/capture.h"
#include "video/frame_credit.h"
#include "video/stream_quality.h"
#include "video/video_encoder.h"
#include "video/video_pacing.h"

namespace rh {

// Why a start ended when stop() came first.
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
// moment. Nothing is taken, encoded or sent while the screen does not change.
//
// Threads: the main thread creates it, stops it, returns credits and receives every callback;
// the capture queue ("com.velmorasolen.remote.host.capture") runs the start, hears of the
// screen's changes, takes the pictures and runs the pacing and the encoder. `lock_` guards what
// they share and is never held together with the credit's lock or while a callback runs.
class ScreenCapture final : public Capture, public std::enable_shared_from_this<ScreenCapture> {
public:
    // Makes its queue, credit and pacing and starts nothing. Must be owned by a shared_ptr.
    // `settings.minimumInterval` is the pacing interval between two video encodes; pictures in
    // the image modes are taken 1/8 s apart at least.
    ScreenCapture(const CaptureEnvironment& environment, const CaptureSettings& settings,
                  CaptureCallbacks callbacks);
    ~ScreenCapture() override;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Runs startCapturing() on the capture queue; `done` follows on the main thread.
    void start(std::function<void(bool started)> done) override;
    // Final, from any thread, any number of times. Frames and configurations not yet delivered on
    // the main thread are dropped.
    void stop() override;
    // Gives back `count` credits (frames the controller has handled or that were sent), and lets
    // a picture waiting for one go out.
    void releaseFrame(std::size_t count) override;

    // The start itself: connects to the display, finds the main display, creates the encoder in
    // video mode and starts the backend. Throws the backend's error, HostError "无法找到主显示器。",
    // the encoder's HostError, or CaptureCancelled when stop() came first; nothing is left
    // running then.
    void startCapturing();
    // Stops the capture and reports `failure` once on the main thread. Does nothing once
    // stopped, so a capture fails at most once and never after its owner stopped it.
    void fail();

private:
    // On the capture queue: takes and sends a picture if the screen changed and a frame may go
    // out now; if only the pacing holds it back, comes back when it allows, with the time it
    // allows it (`dueAt`).
    void produce(std::optional<double> dueAt = std::nullopt);
    // On the capture queue: runs produce(deadline) at `deadline`, unless a timer is set already.
    void comeBackAt(double now, double deadline);
    void encodeJpeg(const PixelBuffer& picture);
    // Stops everything; true for the one call that did.
    bool halt();
    bool isStopped() const;
    // Runs `work` on the capture queue and waits for it; its exception comes back here.
    void runOnQueue(const std::function<void()>& work);

    MainLoop& loop_;
    CaptureBackendFactory& backends_;
    JpegEncoder& jpeg_;
    CompressionSessionFactory& sessions_;

    mutable std::mutex lock_;
    bool stopped_ = false;
    std::shared_ptr<CaptureBackend> stream_;
    std::unique_ptr<Timer> pacingTimer_;  // brings produce() back when the pacing allows

    std::shared_ptr<TaskQueue> queue_;
    FrameCredit credit_;
    std::shared_ptr<VideoEncoder> encoder_;  // capture queue only
    VideoPacing pacing_;                     // capture queue only
    PacingPhase phase_;                      // capture queue only
    bool changed_ = false;                   // capture queue only: a change waits for its picture

    const std::shared_ptr<const void> keepAlive_;
    const bool frameAck_;
    const bool video_;
    const StreamQuality quality_;
    const bool showsCursor_;
    const CaptureCallbacks callbacks_;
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
