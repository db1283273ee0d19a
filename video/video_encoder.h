#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/compression_session.h"
#include "platform/pixel_buffer.h"
#include "video/stream_quality.h"
#include "video/video_configuration.h"

namespace rh {

// One accepted frame: the stream's configuration with the first frame only, and the frame, its
// access unit behind the headroom asked for.
struct EncodedVideo {
    std::optional<VideoConfiguration> configuration;
    EncodedFrame frame;
};

// Turns pictures into H.264 access units for the video mode, on one real-time compression
// session. The first frame is forced to be a key frame; every frame is checked strictly before
// it is handed out, and any irregularity (an error, a dropped frame, a changed format, a unit a
// video packet cannot carry) ends the encoder: it gives nothing from then on. It never retries:
// the owner starts over with a new encoder. Synchronous and not thread-safe: its owner's
// sequence makes every call.
class VideoEncoder {
public:
    // Creates the session; throws HostError with the owner-facing text on failure. `headroom`:
    // bytes left free in front of every access unit, for the owner's packet header.
    VideoEncoder(CompressionSessionFactory& sessions, int width, int height, StreamQuality quality,
                 std::size_t headroom = 0);
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // The frame of `picture`, taken at uptime `timestamp`; nothing when the encoder failed, now
    // or before.
    std::optional<EncodedVideo> encode(const PixelBuffer& picture, double timestamp);
    // From the next frame on, the average and frame rate the path to the controller allows.
    void setRate(double bitsPerSecond, double framesPerSecond);
    // The next frame is a key frame.
    void requestKeyFrame() { keyFrameWanted_ = true; }
    // A sharper frame of the picture encoded last (`picture`, the same again), taken at uptime
    // `timestamp`, checked like any frame; nothing when the encoder failed, now or before. Only
    // while refinable().
    std::optional<EncodedVideo> refine(const PixelBuffer& picture, double timestamp);
    // Whether the picture encoded last can still be made sharper.
    bool refinable() const { return session_ && !firstFrame_ && session_->refinable(); }
    // Whether a refinement at uptime `timestamp` fits the stream's rate.
    bool refinementFits(double timestamp) const { return refinable() && session_->refinementFits(timestamp); }

private:
    std::optional<EncodedVideo> check(EncodeResult result);

    std::unique_ptr<CompressionSession> session_;  // none once failed
    std::optional<VideoConfiguration> configuration_;
    bool firstFrame_ = true;
    bool keyFrameWanted_ = false;
};

}  // namespace rh
