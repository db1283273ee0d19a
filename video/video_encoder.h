#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/compression_session.h"
#include "platform/pixel_buffer.h"
#include "platform/task_queue.h"
#include "video/stream_quality.h"
#include "video/video_configuration.h"

namespace rh {

// Turns pictures into H.264 access units for the video mode, on one real-time compression
// session. The first frame is forced to be a key frame; every sample is checked strictly before
// it is passed on, and any irregularity (an error, a dropped frame, a changed format, a unit a
// video packet cannot carry) stops the encoder and is reported once through `failure`. It never
// retries: the owner starts over with a new encoder.
//
// The owner's serial queue is the encoder's home: encode, stop and completeFrames are called
// there, and output and failure run there. The session's handlers only move their results onto
// the queue, holding the encoder weakly, so a destroyed encoder receives nothing.
class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
public:
    // One accepted access unit, in submission order: the stream's configuration with the first
    // output only, the NAL units with 4-byte lengths, and whether it is a key frame.
    using Output = std::function<void(std::optional<VideoConfiguration> configuration,
                                      std::vector<std::uint8_t> accessUnit, bool keyFrame)>;
    // The encoder has stopped because of an error. Called at most once, never after stop().
    using Failure = std::function<void()>;

    // Creates and prepares the session; throws HostError with the owner-facing text on failure.
    // May be called on any thread: nothing else can reach the encoder before it is returned.
    static std::shared_ptr<VideoEncoder> create(CompressionSessionFactory& sessions, int width, int height,
                                                StreamQuality quality, std::shared_ptr<TaskQueue> queue,
                                                Output output, Failure failure);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // On the queue. Returns at once; the result comes through output or failure on the queue.
    // Does nothing once stopped.
    void encode(std::shared_ptr<const PixelBuffer> picture, double timestamp);
    // On the queue. Final, idempotent; no callback follows.
    void stop();
    // On the queue: waits for pending frames (the fixture's flush); a flush error while not
    // stopped stops the encoder and calls failure.
    void completeFrames();

private:
    struct Token {};

public:
    // Use create().
    VideoEncoder(Token, std::unique_ptr<CompressionSession> session, std::shared_ptr<TaskQueue> queue,
                 Output output, Failure failure);

private:
    void handleOutput(int status, std::uint32_t infoFlags, const CompressedSample* sample);
    // Stops and reports the failure, unless already stopped.
    void fail();

    std::unique_ptr<CompressionSession> session_;
    std::optional<VideoConfiguration> configuration_;
    bool firstFrame_ = true;
    bool stopped_ = false;
    std::shared_ptr<TaskQueue> queue_;
    Output output_;
    Failure failure_;
};

}  // namespace rh
