/*
 * Gates one compression session so that only frames a decoder can use leave it. The constructor
 * turns a quality into session settings and a refusal into a HostError. Afterwards encode() and
 * refine() both pass the session's result through check(), which remembers the first accepted
 * configuration and compares later frames with it. An empty result makes the caller drop session_,
 * and that null pointer is the whole record of failure: later calls see it and do nothing.
 */
#include "video/video_encoder.h"

#include <utility>

#include "texts/host_error.h"
#include "video/frame_wire.h"

namespace rh {

VideoEncoder::VideoEncoder(CompressionSessionFactory& sessions, int width, int height, StreamQuality quality,
                           std::size_t headroom) {
    const StreamSettings& chosen = settings(quality);
    CompressionSettings wanted;
    wanted.width = width;
    wanted.height = height;
    wanted.realTime = true;
    // Reordered frames would have to wait for later pictures, while encode() expects its own
    // picture's frame from the same call.
    wanted.allowFrameReordering = false;
    wanted.baseline = true;
    wanted.averageBitRate = chosen.bitRate;
    wanted.expectedFrameRate = chosen.frameRate;
    wanted.maxKeyFrameInterval = chosen.maxKeyFrameInterval;
    wanted.headroom = headroom;
    auto created = sessions.create(wanted);
    if (const auto* refusal = std::get_if<CompressionSessionFactory::Refusal>(&created)) {
        switch (*refusal) {
            case CompressionSessionFactory::Refusal::unsupportedSettings:
                throw HostError("系统不支持实时 H.264 编码设置。");
            case CompressionSessionFactory::Refusal::notReady:
                throw HostError("系统 H.264 编码器尚未就绪。");
            case CompressionSessionFactory::Refusal::unavailable:
                break;
        }
        throw HostError("无法启动系统 H.264 编码器。");
    }
    session_ = std::move(std::get<std::unique_ptr<CompressionSession>>(created));
    // The factory's success case can still hold a null pointer, which would otherwise build an
    // encoder that looks failed from the start.
    if (!session_) throw HostError("无法启动系统 H.264 编码器。");
}

std::optional<EncodedVideo> VideoEncoder::encode(const PixelBuffer& picture, double timestamp) {
    if (!session_) return std::nullopt;
    // The very first submission is forced, whatever becomes of it, and one asked for.
    const bool forceKeyFrame = firstFrame_ || keyFrameWanted_;
    // One forced frame settles both flags, so a request made before the first picture does not
    // cause a second key frame.
    firstFrame_ = false;
    keyFrameWanted_ = false;
    auto checked = check(session_->encode(picture, timestamp, forceKeyFrame));
    // A failed encoder gives nothing more; its session goes now.
    if (!checked) session_.reset();
    return checked;
}

void VideoEncoder::setRate(double bitsPerSecond, double framesPerSecond) {
    // The cast drops the fraction: 599999.7 becomes 599999.
    if (session_) session_->setRate(static_cast<std::int64_t>(bitsPerSecond), framesPerSecond);
}

std::optional<EncodedVideo> VideoEncoder::refine(const PixelBuffer& picture, double timestamp) {
    if (!session_) return std::nullopt;
    // A key frame asked for comes first: the same picture, whole.
    if (keyFrameWanted_) return encode(picture, timestamp);
    auto checked = check(session_->refine(picture, timestamp));
    if (!checked) session_.reset();
    return checked;
}

std::optional<EncodedVideo> VideoEncoder::check(EncodeResult result) {
    auto* frame = std::get_if<EncodedFrame>(&result);
    if (frame == nullptr || !frame->format) return std::nullopt;
    std::optional<VideoConfiguration> incoming;
    try {
        // A coded size such as 1280 by 719 throws here because 719 is odd; the catch turns that
        // into the same empty result as other failures.
        incoming.emplace(frame->format->decoderConfiguration, frame->format->width, frame->format->height);
    } catch (const HostError&) {
        return std::nullopt;
    }
    // The format may never change within a stream.
    if (configuration_ && *configuration_ != *incoming) return std::nullopt;
    const auto accessUnit = frame->accessUnit();
    if (frame->bytes.size() < frame->headroom || accessUnit.empty() ||
        accessUnit.size() > VideoWire::maximumAccessUnit) {
        return std::nullopt;
    }
    if (!VideoWire::validAVCC(accessUnit, frame->keyFrame)) return std::nullopt;
    // A decoder can only start at a key frame.
    if (!configuration_ && !frame->keyFrame) return std::nullopt;

    EncodedVideo out;
    // Must come before the next line, which empties `incoming` by moving it and sets the member
    // this test reads.
    if (!configuration_) out.configuration = incoming;
    configuration_ = std::move(incoming);
    out.frame = std::move(*frame);
    return out;
}

}  // namespace rh
