#include "video/video_encoder.h"

#include <utility>

#include "texts/host_error.h"
#include "video/frame_wire.h"

namespace rh {

std::shared_ptr<VideoEncoder> VideoEncoder::create(CompressionSessionFactory& sessions, int width, int height,
                                                   StreamQuality quality, std::shared_ptr<TaskQueue> queue,
                                                   Output output, Failure failure) {
    auto created = sessions.create(width, height, SourcePixelFormat::bgra32);
    if (created.status != CompressionStatus::ok || !created.session) {
        throw HostError("无法启动系统 H.264 编码器。");
    }
    auto encoder = std::make_shared<VideoEncoder>(Token{}, std::move(created.session), std::move(queue),
                                                  std::move(output), std::move(failure));

    const StreamSettings& chosen = settings(quality);
    const std::pair<CompressionProperty, PropertyValue> properties[] = {
        {CompressionProperty::realTime, true},
        {CompressionProperty::allowFrameReordering, false},
        {CompressionProperty::profileLevel, ProfileLevel::h264BaselineAutoLevel},
        {CompressionProperty::averageBitRate, std::int64_t{chosen.bitRate}},
        {CompressionProperty::expectedFrameRate, std::int64_t{chosen.frameRate}},
        {CompressionProperty::maxKeyFrameInterval, std::int64_t{chosen.maxKeyFrameInterval}},
    };
    for (const auto& [key, value] : properties) {
        if (encoder->session_->setProperty(key, value) != CompressionStatus::ok) {
            encoder->stop();
            throw HostError("系统不支持实时 H.264 编码设置。");
        }
    }
    if (encoder->session_->prepare() != CompressionStatus::ok) {
        encoder->stop();
        throw HostError("系统 H.264 编码器尚未就绪。");
    }
    return encoder;
}

VideoEncoder::VideoEncoder(Token, std::unique_ptr<CompressionSession> session,
                           std::shared_ptr<TaskQueue> queue, Output output, Failure failure)
    : session_(std::move(session)),
      queue_(std::move(queue)),
      output_(std::move(output)),
      failure_(std::move(failure)) {}

VideoEncoder::~VideoEncoder() {
    if (session_) session_->close();
}

void VideoEncoder::encode(std::shared_ptr<const PixelBuffer> picture, double timestamp) {
    if (stopped_ || !session_) return;
    // Only the very first submission is forced, whatever becomes of it.
    const bool forceKeyFrame = firstFrame_;
    firstFrame_ = false;
    const auto keep = shared_from_this();  // the failure callback may drop the owner's reference
    const int status = session_->encodeFrame(
        std::move(picture), timestamp, forceKeyFrame,
        [weak = weak_from_this(), queue = queue_](int result, std::uint32_t infoFlags,
                                                  std::shared_ptr<const CompressedSample> sample) {
            queue->post([weak, result, infoFlags, sample = std::move(sample)] {
                if (const auto encoder = weak.lock()) encoder->handleOutput(result, infoFlags, sample.get());
            });
        });
    if (status != CompressionStatus::ok) fail();
}

void VideoEncoder::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (session_) session_->close();
    session_.reset();
}

void VideoEncoder::completeFrames() {
    if (stopped_ || !session_) return;
    const auto keep = shared_from_this();
    if (session_->completeFrames() != CompressionStatus::ok) fail();
}

void VideoEncoder::fail() {
    if (stopped_) return;
    stop();
    if (failure_) failure_();
}

void VideoEncoder::handleOutput(int status, std::uint32_t infoFlags, const CompressedSample* sample) {
    if (stopped_) return;
    if (status != CompressionStatus::ok || (infoFlags & CompressionInfo::frameDropped) != 0 ||
        sample == nullptr || !sample->format) {
        return fail();
    }
    std::optional<VideoConfiguration> incoming;
    try {
        incoming.emplace(sample->format->decoderConfiguration, sample->format->width, sample->format->height);
    } catch (const HostError&) {
        return fail();
    }
    // The format may never change within a stream.
    if (configuration_ && *configuration_ != *incoming) return fail();
    // A sample without the not-sync attachment is a sync sample.
    const bool keyFrame = !sample->notSync.value_or(false);
    if (sample->data.empty() || sample->data.size() > VideoWire::maximumAccessUnit) return fail();
    std::vector<std::uint8_t> accessUnit = sample->data;
    if (!VideoWire::validAVCC(accessUnit, keyFrame)) return fail();
    // A decoder can only start at a key frame.
    if (!configuration_ && !keyFrame) return fail();

    std::optional<VideoConfiguration> announce;
    if (!configuration_) announce = incoming;
    configuration_ = std::move(incoming);
    if (output_) output_(std::move(announce), std::move(accessUnit), keyFrame);
}

}  // namespace rh
