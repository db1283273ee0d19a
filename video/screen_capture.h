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
// the image modes, H.264 access units in video mode. Output is paced, never queued: a picture
// that finds no credit is dropped, and video encodes are spaced by the pacing interval, at most
// `creditLimit` of them unacknowledged. Only complete pictures count; idle ones are ignored.
//
// Threads: the main thread creates it, stops it, returns credits and receives every callback;
// the capture queue ("com.velmorasolen.remote.host.capture") receives pictures and runs the video
// timer, the pacing and the encoder; a start queue runs the start. `lock_` guards what they share
// and is never held together with the credit's lock or while a callback runs.
class ScreenCapture final : public Capture, public std::enable_shared_from_this<ScreenCapture> {
public:
    // Makes its queues, credit and pacing and starts nothing. Must be owned by a shared_ptr.
    // `settings.minimumInterval` is the pacing interval between two video encodes.
    ScreenCapture(const CaptureEnvironment& environment, const CaptureSettings& settings,
                  CaptureCallbacks callbacks);
    ~ScreenCapture() override;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Runs startCapturing() on the start queue; `done` follows on the main thread.
    void start(std::function<void(bool started)> done) override;
    // Final, from any thread, any number of times. Frames and configurations not yet delivered on
    // the main thread are dropped.
    void stop() override;
    // Gives back `count` credits: frames the controller has handled or that were sent.
    void releaseFrame(std::size_t count) override;

    // The start itself, on the calling (background) thread: connects to the display, finds the
    // main display, creates the encoder and the video timer in video mode, starts the backend.
    // Throws the backend's error, HostError "无法找到主显示器。", the encoder's HostError, or
    // CaptureCancelled when stop() came first; nothing is left running then.
    void startCapturing();
    // Stops the capture and reports `failure` once on the main thread. Does nothing once
    // stopped, so a capture fails at most once and never after its owner stopped it.
    void fail();
    // On the capture queue: encodes the newest picture if the pacing and a credit allow it, then
    // moves the video timer's next tick to a whole interval after the encode began.
    void encodeLatestVideoFrame();

private:
    void handlePicture(std::shared_ptr<const PixelBuffer> picture, CaptureStatus status);
    void encodeJpeg(const PixelBuffer& picture);
    // Stops everything; true for the one call that did.
    bool halt();
    bool isStopped() const;
    // Runs `work` on the capture queue and waits for it; its exception comes back here.
    void runOnQueue(const std::function<void()>& work);
    // The video timer: one tick after `seconds`, then one every pacing interval.
    std::unique_ptr<Timer> armVideoTimer(double seconds);
    void videoTick();

    MainLoop& loop_;
    CaptureBackendFactory& backends_;
    JpegEncoder& jpeg_;
    CompressionSessionFactory& sessions_;

    mutable std::mutex lock_;
    bool stopped_ = false;
    std::shared_ptr<CaptureBackend> stream_;
    std::shared_ptr<const PixelBuffer> latestPixel_;
    std::unique_ptr<Timer> videoTimer_;

    std::shared_ptr<TaskQueue> queue_;
    std::shared_ptr<TaskQueue> startQueue_;
    FrameCredit credit_;
    std::shared_ptr<VideoEncoder> encoder_;  // capture queue only
    VideoPacing videoPacing_;                // capture queue only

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
