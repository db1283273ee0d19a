#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/pixel_buffer.h"

namespace rh {

// Status codes of a compression session: 0 is success, anything else a refusal.
namespace CompressionStatus {
inline constexpr int ok = 0;
inline constexpr int invalidArgument = -1;  // a size, format, key or value the session cannot take
inline constexpr int notReady = -2;         // the call does not fit the session's state
inline constexpr int encoderFailed = -3;    // the encoder itself reported an error
inline constexpr int closed = -4;           // the session was closed first
inline constexpr int noOutput = -5;         // a frame ended without any encoded output
}  // namespace CompressionStatus

// Bits of the info flags handed to an output handler.
namespace CompressionInfo {
inline constexpr std::uint32_t frameDropped = 2;
}  // namespace CompressionInfo

// The pixel layouts a session takes as input.
enum class SourcePixelFormat {
    bgra32,  // 4 bytes per pixel in B, G, R, A (or X) order, as in PixelBuffer
};

// The properties the host sets before it prepares a session.
enum class CompressionProperty {
    realTime,              // bool: encode each frame as it comes, without waiting for later ones
    allowFrameReordering,  // bool: false means no B-frames, so frames come out in input order
    profileLevel,          // ProfileLevel
    averageBitRate,        // integer, bits per second
    expectedFrameRate,     // integer, frames per second
    maxKeyFrameInterval,   // integer, frames
};

enum class ProfileLevel {
    h264BaselineAutoLevel,  // H.264 Baseline profile, level chosen by the encoder
};

using PropertyValue = std::variant<bool, std::int64_t, ProfileLevel>;

// The format description of an encoded sample: the AVC decoder configuration record (avcC
// payload) and the coded picture size.
struct SampleFormat {
    std::vector<std::uint8_t> decoderConfiguration;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const SampleFormat&) const = default;
};

// One encoded frame as the session hands it out.
struct CompressedSample {
    std::optional<SampleFormat> format;
    // The not-sync attachment: true for a frame a decoder cannot start at. Absent counts as
    // a sync (key) frame, as in the media formats this mirrors.
    std::optional<bool> notSync;
    // The access unit: NAL units, each preceded by its length as 4 big-endian bytes.
    std::vector<std::uint8_t> data;
};

// One real-time H.264 compression session. Not thread-safe: the owner makes every call from
// one serial queue, and no call may overlap another.
class CompressionSession {
public:
    // Called exactly once per frame that encodeFrame accepted (returned ok for), with a status,
    // the info flags and the encoded sample, which may be missing. It may run on any thread,
    // including inside encodeFrame or completeFrames on the caller's thread, so it must only hand
    // its arguments on and must not call back into the session.
    using OutputHandler = std::function<void(int status, std::uint32_t infoFlags,
                                             std::shared_ptr<const CompressedSample> sample)>;

    // Destroying a session closes it.
    virtual ~CompressionSession() = default;

    // Sets one property; only before prepare.
    virtual int setProperty(CompressionProperty key, const PropertyValue& value) = 0;
    // Makes the session ready to encode with the properties set so far.
    virtual int prepare() = 0;
    // Submits one picture of the session's size with its presentation time in seconds,
    // optionally forcing it to be a key frame. On a non-zero status the handler is never called.
    virtual int encodeFrame(std::shared_ptr<const PixelBuffer> picture, double presentationTime,
                            bool forceKeyFrame, OutputHandler handler) = 0;
    // Emits every frame still held inside the encoder; when it returns, each submitted frame's
    // handler has been called.
    virtual int completeFrames() = 0;
    // Ends the session for good: frames still pending are reported with
    // CompressionStatus::closed and later calls are refused. Idempotent.
    virtual void close() = 0;
};

// Creates compression sessions.
class CompressionSessionFactory {
public:
    struct Created {
        int status = CompressionStatus::ok;
        std::unique_ptr<CompressionSession> session;  // present only with status ok
    };

    virtual ~CompressionSessionFactory() = default;
    virtual Created create(int width, int height, SourcePixelFormat format) = 0;
};

}  // namespace rh
