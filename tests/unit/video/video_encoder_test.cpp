#include "video/video_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "texts/host_error.h"
#include "tests/support/fake_compression_session.h"
#include "tests/support/fake_task_queue.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

using test::FakeCompressionSessionFactory;
using test::ManualTaskQueue;
namespace samples = test::samples;
using Bytes = std::vector<std::uint8_t>;
using Sample = std::shared_ptr<const CompressedSample>;

struct Received {
    std::optional<VideoConfiguration> configuration;
    Bytes accessUnit;
    bool keyFrame = false;
};

// An encoder on a fake session and a queue the test drains, with its callbacks counted.
class VideoEncoderTest : public ::testing::Test {
protected:
    std::shared_ptr<VideoEncoder> make(StreamQuality quality = StreamQuality::hd) {
        return VideoEncoder::create(
            sessions, 64, 48, quality, queue,
            [this](std::optional<VideoConfiguration> configuration, Bytes accessUnit, bool keyFrame) {
                outputs.push_back({std::move(configuration), std::move(accessUnit), keyFrame});
            },
            [this] { ++failures; });
    }
    std::shared_ptr<const PixelBuffer> picture() const {
        return std::make_shared<PixelBuffer>(PixelBuffer{64, 48, 256, Bytes(256 * 48)});
    }
    // Submits a frame and answers it with `sample` (status ok, no flags); runs the queue.
    void encodeAndAnswer(VideoEncoder& encoder, Sample sample, int status = CompressionStatus::ok,
                         std::uint32_t flags = 0) {
        encoder.encode(picture(), 1.0);
        queue->drain();
        ASSERT_FALSE(state().submissions.empty());
        state().respond(state().submissions.size() - 1, status, flags, std::move(sample));
        queue->drain();
    }
    test::FakeSessionState& state() { return *sessions.state; }

    FakeCompressionSessionFactory sessions;
    std::shared_ptr<ManualTaskQueue> queue = std::make_shared<ManualTaskQueue>();
    std::vector<Received> outputs;
    int failures = 0;
};

TEST_F(VideoEncoderTest, AppliesTheQualitySettingsInOrder) {
    using P = CompressionProperty;
    struct Case {
        StreamQuality quality;
        std::int64_t bitRate, frameRate, keyFrameInterval;
    };
    for (const Case& c :
         {Case{StreamQuality::hd, 1500000, 15, 150}, Case{StreamQuality::smooth, 600000, 20, 200}}) {
        FakeCompressionSessionFactory factory;
        VideoEncoder::create(factory, 1280, 720, c.quality, queue, nullptr, nullptr);
        const std::vector<std::pair<P, PropertyValue>> expected = {
            {P::realTime, true},
            {P::allowFrameReordering, false},
            {P::profileLevel, ProfileLevel::h264BaselineAutoLevel},
            {P::averageBitRate, c.bitRate},
            {P::expectedFrameRate, c.frameRate},
            {P::maxKeyFrameInterval, c.keyFrameInterval},
        };
        EXPECT_EQ(factory.state->properties, expected) << rawValue(c.quality);
        EXPECT_EQ(factory.state->width, 1280);
        EXPECT_EQ(factory.state->height, 720);
        EXPECT_EQ(factory.lastFormat, SourcePixelFormat::bgra32);
        EXPECT_EQ(factory.state->prepares, 1);
    }
}

TEST_F(VideoEncoderTest, InitializationFailuresCarryTheOwnerText) {
    const auto failure = [&](FakeCompressionSessionFactory& factory) -> std::string {
        try {
            VideoEncoder::create(factory, 64, 48, StreamQuality::hd, queue, nullptr, nullptr);
        } catch (const HostError& error) {
            return error.message();
        }
        return "created";
    };

    FakeCompressionSessionFactory refused;
    refused.createStatus = -12902;
    EXPECT_EQ(failure(refused), "无法启动系统 H.264 编码器。");
    FakeCompressionSessionFactory missing;
    missing.giveSession = false;
    EXPECT_EQ(failure(missing), "无法启动系统 H.264 编码器。");

    // The first refused property ends the set-up: nothing after it is set, nothing is prepared,
    // and the session is closed.
    for (std::size_t refusedIndex = 0; refusedIndex < 6; ++refusedIndex) {
        FakeCompressionSessionFactory factory;
        factory.state->refusedProperty = refusedIndex;
        EXPECT_EQ(failure(factory), "系统不支持实时 H.264 编码设置。") << refusedIndex;
        EXPECT_EQ(factory.state->properties.size(), refusedIndex + 1);
        EXPECT_EQ(factory.state->prepares, 0);
        EXPECT_EQ(factory.state->closes, 1);
    }

    FakeCompressionSessionFactory unprepared;
    unprepared.state->prepareStatus = -12903;
    EXPECT_EQ(failure(unprepared), "系统 H.264 编码器尚未就绪。");
    EXPECT_EQ(unprepared.state->closes, 1);
}

TEST_F(VideoEncoderTest, FirstOutputIsAKeyFrameWithTheConfiguration) {
    auto encoder = make();
    for (int i = 0; i < 3; ++i) encoder->encode(picture(), i / 15.0);
    ASSERT_EQ(state().submissions.size(), 3u);
    EXPECT_TRUE(state().submissions[0].forceKeyFrame);
    EXPECT_FALSE(state().submissions[1].forceKeyFrame);
    EXPECT_FALSE(state().submissions[2].forceKeyFrame);
    EXPECT_DOUBLE_EQ(state().submissions[2].presentationTime, 2 / 15.0);

    state().respond(0, CompressionStatus::ok, 0, samples::key());
    state().respond(1, CompressionStatus::ok, 0, samples::delta());
    // A sync sample later in the stream is a key frame without a new configuration.
    state().respond(2, CompressionStatus::ok, 0, samples::key());
    EXPECT_TRUE(outputs.empty()) << "results are handled on the queue";
    queue->drain();

    ASSERT_EQ(outputs.size(), 3u);
    ASSERT_TRUE(outputs[0].configuration);
    EXPECT_EQ(*outputs[0].configuration, VideoConfiguration(samples::record(), 64, 48));
    EXPECT_EQ(outputs[0].accessUnit, samples::idrUnit);
    EXPECT_TRUE(outputs[0].keyFrame);
    EXPECT_FALSE(outputs[1].configuration);
    EXPECT_EQ(outputs[1].accessUnit, samples::sliceUnit);
    EXPECT_FALSE(outputs[1].keyFrame);
    EXPECT_FALSE(outputs[2].configuration);
    EXPECT_TRUE(outputs[2].keyFrame);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(state().closes, 0);
}

TEST_F(VideoEncoderTest, MissingOrFalseNotSyncMeansKeyFrame) {
    for (const std::optional<bool> notSync : {std::optional<bool>{}, std::optional<bool>{false}}) {
        outputs.clear();
        auto encoder = make();
        encodeAndAnswer(*encoder, samples::make(samples::idrUnit, notSync));
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_TRUE(outputs[0].keyFrame);
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(VideoEncoderTest, TheLargestAccessUnitAVideoPacketCarriesIsAccepted) {
    // One IDR unit filling 524279 bytes with its length field.
    Bytes unit(VideoWire::maximumAccessUnit, 0x80);
    const std::size_t length = unit.size() - 4;
    unit[0] = static_cast<std::uint8_t>(length >> 24);
    unit[1] = static_cast<std::uint8_t>(length >> 16);
    unit[2] = static_cast<std::uint8_t>(length >> 8);
    unit[3] = static_cast<std::uint8_t>(length);
    unit[4] = 0x65;
    auto encoder = make();
    encodeAndAnswer(*encoder, samples::make(unit, false));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].accessUnit.size(), VideoWire::maximumAccessUnit);

    // One byte more no longer fits a video packet.
    Bytes oversized = unit;
    oversized.push_back(0x80);
    const std::size_t longer = oversized.size() - 4;
    oversized[1] = static_cast<std::uint8_t>(longer >> 16);
    oversized[2] = static_cast<std::uint8_t>(longer >> 8);
    oversized[3] = static_cast<std::uint8_t>(longer);
    encodeAndAnswer(*encoder, samples::make(oversized, false));
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_EQ(failures, 1);
}

// Each irregular result stops the encoder at once and reports one failure; the first sample of
// each case is a good key frame unless the case is about the first sample.
TEST_F(VideoEncoderTest, IrregularSamplesStopTheEncoderOnce) {
    auto withFormat = [](int width, Bytes record) {
        auto sample = samples::delta();
        sample->format = SampleFormat{std::move(record), width, 48};
        return sample;
    };
    Bytes changedRecord = samples::record();
    changedRecord[3] = 0x28;
    Bytes versionTwo = samples::record();
    versionTwo[0] = 2;
    auto noFormat = samples::delta();
    noFormat->format.reset();

    struct Case {
        std::string name;
        bool afterGoodKeyFrame;
        Sample sample;
        int status = CompressionStatus::ok;
        std::uint32_t flags = 0;
    };
    const std::vector<Case> cases = {
        {"error status", true, samples::delta(), -12911},
        {"dropped frame", true, samples::delta(), CompressionStatus::ok, CompressionInfo::frameDropped},
        {"dropped first frame", false, samples::key(), CompressionStatus::ok, CompressionInfo::frameDropped},
        {"no sample", true, nullptr},
        {"no format description", true, noFormat},
        {"refused format description", false, samples::make(samples::idrUnit, false, 64, 47)},
        {"refused decoder configuration record", false, withFormat(64, versionTwo)},
        {"another width", true, withFormat(128, samples::record())},
        {"another record", true, withFormat(64, changedRecord)},
        {"not-sync first sample", false, samples::make(samples::sliceUnit, true)},
        {"empty access unit", true, samples::make({}, true)},
        {"malformed access unit", true, samples::make({0x00, 0x00, 0x00, 0x05, 0x41}, true)},
        {"key flag without an IDR slice", true, samples::make(samples::sliceUnit, false)},
        {"IDR slice in a delta frame", true, samples::make(samples::idrUnit, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outputs.clear();
        failures = 0;
        sessions.state = std::make_shared<test::FakeSessionState>();
        auto encoder = make();
        if (c.afterGoodKeyFrame) encodeAndAnswer(*encoder, samples::key());
        const std::size_t good = outputs.size();

        encodeAndAnswer(*encoder, c.sample, c.status, c.flags);
        EXPECT_EQ(outputs.size(), good);
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(state().closes, 1);

        // Dead from now on: nothing is submitted, late results are ignored, no second report.
        const std::size_t submitted = state().submissions.size();
        encoder->encode(picture(), 9.0);
        EXPECT_EQ(state().submissions.size(), submitted);
        state().respond(0, CompressionStatus::ok, 0, samples::key());
        encoder->completeFrames();
        encoder->stop();
        queue->drain();
        EXPECT_EQ(outputs.size(), good);
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(state().completes, 0);
        EXPECT_EQ(state().closes, 1);
    }
}

TEST_F(VideoEncoderTest, RefusedSubmissionFailsAtOnce) {
    auto encoder = make();
    state().encodeStatus = -12904;
    encoder->encode(picture(), 0);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(state().closes, 1);
    // The force was spent on the refused submission; nothing is submitted any more.
    state().encodeStatus = CompressionStatus::ok;
    encoder->encode(picture(), 1);
    EXPECT_TRUE(state().submissions.empty());
    EXPECT_EQ(failures, 1);
}

TEST_F(VideoEncoderTest, FlushErrorFailsUnlessStopped) {
    auto encoder = make();
    encoder->completeFrames();
    EXPECT_EQ(state().completes, 1);
    EXPECT_EQ(failures, 0);

    state().completeStatus = -12905;
    encoder->completeFrames();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(state().closes, 1);
    encoder->completeFrames();
    EXPECT_EQ(state().completes, 2);
    EXPECT_EQ(failures, 1);
}

TEST_F(VideoEncoderTest, StopIsFinalIdempotentAndSilent) {
    auto encoder = make();
    encoder->encode(picture(), 0);
    encoder->stop();
    EXPECT_EQ(state().closes, 1);

    // A result that was on its way, a bad one included, changes nothing after the stop.
    state().respond(0, -12911, CompressionInfo::frameDropped, nullptr);
    encoder->encode(picture(), 1);
    encoder->completeFrames();
    encoder->stop();
    queue->drain();
    EXPECT_EQ(state().submissions.size(), 1u);
    EXPECT_EQ(state().completes, 0);
    EXPECT_EQ(state().closes, 1);
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(failures, 0);
}

TEST_F(VideoEncoderTest, DestroyedEncoderInvalidatesItsSessionAndHearsNothing) {
    auto encoder = make();
    encoder->encode(picture(), 0);
    encoder.reset();
    EXPECT_EQ(state().closes, 1);
    state().respond(0, CompressionStatus::ok, 0, samples::key());
    queue->drain();
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(failures, 0);
}

TEST_F(VideoEncoderTest, OwnerMayDropTheEncoderFromItsCallbacks) {
    std::shared_ptr<VideoEncoder> encoder;
    encoder = VideoEncoder::create(
        sessions, 64, 48, StreamQuality::hd, queue,
        [&](std::optional<VideoConfiguration>, Bytes, bool) {
            outputs.emplace_back();
            encoder.reset();
        },
        [&] {
            ++failures;
            encoder.reset();
        });
    encoder->encode(picture(), 0);
    state().respond(0, CompressionStatus::ok, 0, samples::key());
    queue->drain();
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_FALSE(encoder);

    sessions.state = std::make_shared<test::FakeSessionState>();
    sessions.state->encodeStatus = -12904;
    encoder = VideoEncoder::create(sessions, 64, 48, StreamQuality::hd, queue, nullptr, [&] {
        ++failures;
        encoder.reset();
    });
    encoder->encode(picture(), 0);
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(encoder);
}

}  // namespace
}  // namespace rh
