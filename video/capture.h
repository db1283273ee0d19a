#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_environment.h"
#include "platform/task_queue.h"
#include "video/rate_adaptation.h"
#include "video/stream_quality.h"
#include "video/video_configuration.h"

namespace rh {

// How one pairing's screen capture runs.
struct CaptureSettings {
    bool frameAck = false;
    bool video = false;
    StreamQuality quality = StreamQuality::hd;
    bool showsCursor = true;
    int creditLimit = 1;            // frames that may be in flight at once
    double minimumInterval = 1.0 / 15.0;
};

// The capture of a negotiated stream: in video mode up to the video window of frames may be in
// flight, encodes spaced by the quality's pacing interval; one picture at a time otherwise.
inline CaptureSettings captureSettings(bool frameAck, bool video, StreamQuality quality, bool showsCursor) {
    CaptureSettings settings;
    settings.frameAck = frameAck;
    settings.video = video;
    settings.quality = quality;
    settings.showsCursor = showsCursor;
    settings.creditLimit = video ? videoWindow : 1;
    settings.minimumInterval = rh::settings(quality).videoPacingInterval;
    return settings;
}

// An encoded frame on its way to the controller. After `headroom` bytes, left free for the
// packet's header so that the packet is built in this very buffer, come the JPEG file or the
// H.264 access unit.
struct CapturedFrame {
    std::string bytes;
    std::size_t headroom = 0;
    std::optional<bool> keyFrame;  // present for video, absent for JPEG pictures

    std::size_t size() const { return bytes.size() - std::min(headroom, bytes.size()); }
};

// The capture's side of its queue, as its frame sink may use it: on the capture queue only, for as
// long as the sink lives.
class CaptureSequence {
public:
    virtual ~CaptureSequence() = default;
    // Gives back `count` credits (frames the controller has handled, or that were sent), and lets
    // a picture waiting for one go out.
    virtual void releaseFrame(std::size_t count) = 0;
    // The capture queue: for the sink's timers, and for work other threads hand to the sink.
    virtual std::shared_ptr<TaskQueue> queue() = 0;
    // What the path to the controller allows from now on: the encoder's rate and the interval
    // between encodes in video mode, the interval and the JPEG quality to try first in the image
    // modes. Frames already made stay as they are.
    virtual void adapt(const StreamTarget& target) = 0;
    // Video mode: the next frame is a key frame.
    virtual void requestKeyFrame() = 0;
};

// Where a capture's stream goes, on the capture queue: the owner makes it, the capture holds it
// and lets go of it in its teardown, on that queue.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Once, first, when the capture has started.
    virtual void attach(CaptureSequence& sequence) = 0;
    // The video stream's configuration, before its first frame.
    virtual void configured(const VideoConfiguration& configuration) = 0;
    virtual void frame(CapturedFrame frame) = 0;
};

// What a capture reports to its owner, on the owner's (main) thread.
struct CaptureCallbacks {
    std::shared_ptr<FrameSink> sink;
    std::function<void()> failure;
};

// One running screen capture, as the host controls it.
class Capture {
public:
    virtual ~Capture() = default;
    // Starts capturing; `done` runs once on the main thread with whether the start succeeded,
    // unless stop() comes first.
    virtual void start(std::function<void(bool started)> done) = 0;
    // Final, on the main thread. No callback runs after it returns; the sink is let go of on the
    // capture queue.
    virtual void stop() = 0;
    // Main thread: runs `task` on the capture queue, after the start, unless stop() came first.
    virtual void post(std::function<void()> task) = 0;
};

class CaptureFactory {
public:
    virtual ~CaptureFactory() = default;
    virtual std::shared_ptr<Capture> makeCapture(const CaptureSettings& settings, CaptureCallbacks callbacks) = 0;
};

// Makes the captures of one desktop environment, for as long as the service runs on it.
class CapturePipelineFactory {
public:
    virtual ~CapturePipelineFactory() = default;
    virtual std::unique_ptr<CaptureFactory> forDesktop(DesktopEnvironment& desktop) = 0;
};

}  // namespace rh
