#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/pixel_buffer.h"

namespace rh {

// What a session is made for: the picture size and the stream the host wants.
struct CompressionSettings {
    int width = 0;
    int height = 0;
    bool realTime = true;               // each frame comes out of the call that submitted it
    bool allowFrameReordering = false;  // false: no B-frames, frames come out in input order
    bool baseline = true;               // H.264 Baseline profile, level chosen by the encoder
    std::int64_t averageBitRate = 0;    // bits per second
    int expectedFrameRate = 0;          // frames per second
    int maxKeyFrameInterval = 0;        // frames
    // Bytes left free in front of every access unit, so the owner can write its packet header
    // there and send the buffer as it is.
    std::size_t headroom = 0;
    bool operator==(const CompressionSettings&) const = default;
};

// The format description of an encoded frame: the AVC decoder configuration record (avcC
// payload) and the coded picture size.
struct SampleFormat {
    std::vector<std::uint8_t> decoderConfiguration;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const SampleFormat&) const = default;
};

// One encoded frame.
struct EncodedFrame {
    std::optional<SampleFormat> format;
    // A frame a decoder can start at.
    bool keyFrame = false;
    // The settings' headroom, then the access unit: NAL units, each preceded by its length as
    // 4 big-endian bytes.
    std::string bytes;
    std::size_t headroom = 0;

    std::span<const std::uint8_t> accessUnit() const {
        if (bytes.size() < headroom) return {};
        return {reinterpret_cast<const std::uint8_t*>(bytes.data()) + headroom, bytes.size() - headroom};
    }
};

// Why a session gave no frame: the encoder's reason, in its own words (for logs, never shown).
struct EncodeError {
    std::string reason;
};

// A frame, or why there is none (an error, or a frame the encoder dropped).
using EncodeResult = std::variant<EncodedFrame, EncodeError>;

// One real-time H.264 compression session. Encodes synchronously on the caller's thread; not
// thread-safe: the owner makes every call from one sequence.
class CompressionSession {
public:
    virtual ~CompressionSession() = default;
    // Encodes one picture of the session's size with its presentation time in seconds, as a key
    // frame when `forceKeyFrame` is set.
    virtual EncodeResult encode(const PixelBuffer& picture, double presentationTime, bool forceKeyFrame) = 0;
    // From the next frame on, keeps to `bitsPerSecond` on average with frames about
    // 1/`framesPerSecond` apart, as the path to the controller allows. A session that cannot
    // change its rate keeps the one it was made with.
    virtual void setRate(std::int64_t bitsPerSecond, double framesPerSecond) {
        static_cast<void>(bitsPerSecond);
        static_cast<void>(framesPerSecond);
    }
    // Encodes the picture encode() was given last again, as it was, to make it sharper: a frame
    // that codes anew, at a finer quantizer, the macroblocks last coded coarser than that (as many
    // as the stream's rate allows) and skips the others. Only while refinable().
    virtual EncodeResult refine(const PixelBuffer& picture, double presentationTime) {
        static_cast<void>(picture);
        static_cast<void>(presentationTime);
        return EncodeError{"the session does not refine"};
    }
    // Whether the picture encoded last still has macroblocks coded coarser than near-lossless.
    virtual bool refinable() const { return false; }
    // Whether a refinement frame at `presentationTime` fits the stream's rate: refinement only
    // spends what the frames of the second before it leave. While it does not, later it may.
    virtual bool refinementFits(double presentationTime) const {
        static_cast<void>(presentationTime);
        return true;
    }
};

// Creates compression sessions.
class CompressionSessionFactory {
public:
    enum class Refusal {
        unavailable,          // no session of that size and format can be made
        unsupportedSettings,  // the encoder refused a setting
        notReady,             // the encoder could not be opened with them
    };
    using Created = std::variant<std::unique_ptr<CompressionSession>, Refusal>;

    virtual ~CompressionSessionFactory() = default;
    // A session taking BGRX pictures (PixelBuffer's layout) at the settings' size.
    virtual Created create(const CompressionSettings& settings) = 0;
};

}  // namespace rh
