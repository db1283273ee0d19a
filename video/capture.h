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

// What a capture reports; every callback runs on the owner's (main) thread.
struct CaptureCallbacks {
    std::function<void(const VideoConfiguration&)> configuration;
    std::function<void(CapturedFrame frame)> frame;
    std::function<void()> failure;
};

// One running screen capture, as the host controls it.
class Capture {
public:
    virtual ~Capture() = default;
    // Starts capturing; `done` runs once on the main thread with whether the start succeeded,
    // unless stop() comes first.
    virtual void start(std::function<void(bool started)> done) = 0;
    // Final, on the main thread. No callback runs after it returns.
    virtual void stop() = 0;
    // The controller has handled `count` more frames.
    virtual void releaseFrame(std::size_t count) = 0;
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
