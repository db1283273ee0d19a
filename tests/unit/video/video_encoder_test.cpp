/*
 * Drives a VideoEncoder through a fake session factory and checks what it asks of the session and
 * what it makes of the answers. A test sets the answer in the shared fake state, calls encode() or
 * refine(), then reads back the settings, submissions and closes recorded there. The first output
 * must be a key frame that carries the configuration. An answer that breaks the rules gives an
 * empty result, closes the session and leaves the encoder unusable.
 */
#include "video/video_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "texts/host_error.h"
#include "tests/support/fake_compression_session.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

using test::FakeCompressionSessionFactory;
namespace samples = test::samples;
using Bytes = std::vector<std::uint8_t>;

Bytes unitOf(const EncodedVideo& video) {
    const auto unit = video.frame.accessUnit();
    return Bytes(unit.begin(), unit.end());
}

// An encoder on a fake session.
class VideoEncoderTest : public ::testing::Test {
protected:
    // The encoder gets its session from the factory as it stands at this call, so a test that
    // replaces sessions.state must do so first.
    std::unique_ptr<VideoEncoder> make(std::size_t headroom = 0) {
        return std::make_unique<VideoEncoder>(sessions, 64, 48, StreamQuality::hd, headroom);
    }
    // 48 rows of 256 bytes each, four bytes for each of the 64 pixels in a row.
    static PixelBuffer picture() { return PixelBuffer{64, 48, 256, Bytes(256 * 48)}; }
    // Submits a picture that the session answers with `answer`.
    std::optional<EncodedVideo> encodeAnswered(VideoEncoder& encoder, EncodeResult answer) {
        // The lambda ignores the submission index, so the same answer is given until a test sets
        // another one. It may be replaced while an encoder is running.
        state().answer = [answer](std::size_t) { return answer; };
        return encoder.encode(picture(), 1.0);
    }
    test::FakeSessionState& state() { return *sessions.state; }

    // Test-local encoders are destroyed before the fixture, so the factory and its state are still
    // there when they close their sessions.
    FakeCompressionSessionFactory sessions;
};

TEST_F(VideoEncoderTest, AsksForTheQualitysRealTimeBaselineStream) {
    struct Case {
        StreamQuality quality;
        std::int64_t bitRate;
        int frameRate, keyFrameInterval;
    };
    // Both qualities space their key frames ten seconds apart: 150 frames at 15 per second and 200
    // at 20. A 1280x720 picture is within both size limits and reaches the session unscaled.
    for (const Case& c :
         {Case{StreamQuality::hd, 1500000, 15, 150}, Case{StreamQuality::smooth, 600000, 20, 200}}) {
        FakeCompressionSessionFactory factory;
        VideoEncoder encoder(factory, 1280, 720, c.quality, VideoWire::headerSize);
        CompressionSettings expected;
        expected.width = 1280;
        expected.height = 720;
        expected.realTime = true;
        expected.allowFrameReordering = false;
        expected.baseline = true;
        expected.averageBitRate = c.bitRate;
        expected.expectedFrameRate = c.frameRate;
        expected.maxKeyFrameInterval = c.keyFrameInterval;
        expected.headroom = VideoWire::headerSize;
        // Comparing the whole struct also covers fields not set above, which must keep their
        // defaults.
        EXPECT_EQ(factory.state->settings, expected) << rawValue(c.quality);
        EXPECT_EQ(factory.state->creates, 1);
    }
}

TEST_F(VideoEncoderTest, InitializationFailuresCarryTheOwnerText) {
    using Refusal = CompressionSessionFactory::Refusal;
    // Returns the text of the HostError thrown by the constructor, or "created" when nothing is
    // thrown, which matches none of the expected texts.
    const auto failure = [](FakeCompressionSessionFactory& factory) -> std::string {
        try {
            VideoEncoder encoder(factory, 64, 48, StreamQuality::hd);
        } catch (const HostError& error) {
            return error.message();
        }
        return "created";
    };
    // A factory that reports no refusal but hands over no session must end in the same text as an
    // unavailable encoder.
    const struct {
        std::optional<Refusal> refusal;
        bool giveSession;
        const char* text;
    } cases[] = {
        {Refusal::unavailable, true, "无法启动系统 H.264 编码器。"},
        {std::nullopt, false, "无法启动系统 H.264 编码器。"},
        {Refusal::unsupportedSettings, true, "系统不支持实时 H.264 编码设置。"},
        {Refusal::notReady, true, "系统 H.264 编码器尚未就绪。"},
    };
    for (const auto& c : cases) {
        FakeCompressionSessionFactory factory;
        factory.state->refusal = c.refusal;
        factory.state->giveSession = c.giveSession;
        EXPECT_EQ(failure(factory), c.text);
    }
}

TEST_F(VideoEncoderTest, FirstOutputIsAKeyFrameWithTheConfiguration) {
    auto encoder = make();
    // Indexes count from 0, so the three pictures are answered with a key frame, a delta frame and
    // another key frame. The last one is a key frame although the encoder did not force it.
    state().answer = [](std::size_t index) { return index == 1 ? samples::delta() : samples::key(); };
    std::vector<std::optional<EncodedVideo>> outputs;
    for (int i = 0; i < 3; ++i) outputs.push_back(encoder->encode(picture(), i / 15.0));
    // Stops the test here if a submission is missing, since the lines below index into the list.
    ASSERT_EQ(state().submissions.size(), 3u);
    EXPECT_TRUE(state().submissions[0].forceKeyFrame);
    EXPECT_FALSE(state().submissions[1].forceKeyFrame);
    EXPECT_FALSE(state().submissions[2].forceKeyFrame);
    EXPECT_DOUBLE_EQ(state().submissions[2].presentationTime, 2 / 15.0);

    ASSERT_TRUE(outputs[0] && outputs[1] && outputs[2]);
    ASSERT_TRUE(outputs[0]->configuration);
    EXPECT_EQ(*outputs[0]->configuration, VideoConfiguration(samples::record(), 64, 48));
    EXPECT_EQ(unitOf(*outputs[0]), samples::idrUnit);
    EXPECT_TRUE(outputs[0]->frame.keyFrame);
    EXPECT_FALSE(outputs[1]->configuration);
    EXPECT_EQ(unitOf(*outputs[1]), samples::sliceUnit);
    EXPECT_FALSE(outputs[1]->frame.keyFrame);
    // A sync frame later in the stream is a key frame without a new configuration.
    EXPECT_FALSE(outputs[2]->configuration);
    EXPECT_TRUE(outputs[2]->frame.keyFrame);
    EXPECT_EQ(state().closes, 0);
}

TEST_F(VideoEncoderTest, TheFrameKeepsItsHeadroomForThePacketHeader) {
    auto encoder = make(VideoWire::headerSize);
    const auto output = encoder->encode(picture(), 0);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->frame.headroom, VideoWire::headerSize);
    // The reserved bytes lie in front of the access unit in the same buffer, and accessUnit()
    // skips them.
    EXPECT_EQ(output->frame.bytes.size(), VideoWire::headerSize + samples::idrUnit.size());
    EXPECT_EQ(unitOf(*output), samples::idrUnit);
}

TEST_F(VideoEncoderTest, TheLargestAccessUnitAVideoPacketCarriesIsAccepted) {
    // One IDR unit filling 524279 bytes with its length field.
    Bytes unit(VideoWire::maximumAccessUnit, 0x80);
    // The big-endian length field does not count its own 4 bytes: 524279 - 4 = 524275, stored as
    // 00 07 FF F3.
    const std::size_t length = unit.size() - 4;
    unit[0] = static_cast<std::uint8_t>(length >> 24);
    unit[1] = static_cast<std::uint8_t>(length >> 16);
    unit[2] = static_cast<std::uint8_t>(length >> 8);
    unit[3] = static_cast<std::uint8_t>(length);
    // The low five bits of 0x65 are 5, the type of an IDR slice, which has to agree with the key
    // flag passed below.
    unit[4] = 0x65;
    auto encoder = make();
    const auto output = encodeAnswered(*encoder, samples::make(unit, true));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->frame.accessUnit().size(), VideoWire::maximumAccessUnit);

    // One byte more no longer fits a video packet.
    Bytes oversized = unit;
    // The length field is updated along with the extra byte, so the unit stays well formed and its
    // size is the only reason to refuse it. The new length 524276 still has a zero top byte, so
    // byte 0 needs no change.
    oversized.push_back(0x80);
    const std::size_t longer = oversized.size() - 4;
    oversized[1] = static_cast<std::uint8_t>(longer >> 16);
    oversized[2] = static_cast<std::uint8_t>(longer >> 8);
    oversized[3] = static_cast<std::uint8_t>(longer);
    EXPECT_FALSE(encodeAnswered(*encoder, samples::make(oversized, true)));
    // The encoder is still alive here, so this close comes from the refusal and not from the
    // destructor.
    EXPECT_EQ(state().closes, 1);
}

// Each irregular result ends the encoder at once; the first frame of each case is a good key
// frame unless the case is about the first frame.
TEST_F(VideoEncoderTest, IrregularFramesEndTheEncoder) {
    // A delta frame with the given record and width; the height stays at 48, so a case varies one
    // property of the format.
    auto withFormat = [](int width, Bytes record) {
        auto frame = samples::delta();
        frame.format = SampleFormat{std::move(record), width, 48};
        return frame;
    };
    Bytes changedRecord = samples::record();
    changedRecord[3] = 0x28;
    Bytes versionTwo = samples::record();
    versionTwo[0] = 2;
    auto noFormat = samples::delta();
    noFormat.format.reset();
    auto shortOfItsHeadroom = samples::delta();
    // One more than the buffer holds, so no access unit could start behind it.
    shortOfItsHeadroom.headroom = shortOfItsHeadroom.bytes.size() + 1;

    struct Case {
        std::string name;
        bool afterGoodKeyFrame;
        EncodeResult answer;
    };
    // The malformed unit announces 5 bytes but only 0x41 follows its length field. Height 47 is
    // refused for being odd. The last two cases set the key flag against the slice type, once in
    // each direction.
    const std::vector<Case> cases = {
        {"encoder error", true, EncodeError{"refused"}},
        {"dropped first frame", false, EncodeError{"dropped"}},
        {"no format description", true, noFormat},
        {"refused format description", false, samples::make(samples::idrUnit, true, 64, 47)},
        {"refused decoder configuration record", false, withFormat(64, versionTwo)},
        {"another width", true, withFormat(128, samples::record())},
        {"another record", true, withFormat(64, changedRecord)},
        {"not-sync first frame", false, samples::make(samples::sliceUnit, false)},
        {"empty access unit", true, samples::make({}, false)},
        {"headroom beyond the bytes", true, shortOfItsHeadroom},
        {"malformed access unit", true, samples::make({0x00, 0x00, 0x00, 0x05, 0x41}, false)},
        {"key flag without an IDR slice", true, samples::make(samples::sliceUnit, true)},
        {"IDR slice in a delta frame", true, samples::make(samples::idrUnit, false)},
    };
    // A refinement of the picture after the key frame is checked as any frame.
    for (const bool refinement : {false, true}) {
        for (const Case& c : cases) {
            // A refinement needs an earlier accepted picture, so the cases about the first frame
            // cannot run this way.
            if (refinement && !c.afterGoodKeyFrame) continue;
            SCOPED_TRACE(c.name + (refinement ? ", as a refinement" : ""));
            // A fresh state starts the close and submission counts at zero for each case. It must
            // be in place before make(), or the encoder would report to the previous one.
            sessions.state = std::make_shared<test::FakeSessionState>();
            state().refinementsPerPicture = 1;
            auto encoder = make();
            if (c.afterGoodKeyFrame) {
                ASSERT_TRUE(encodeAnswered(*encoder, samples::key()));
            }

            if (refinement) {
                // With one refinement allowed per picture, the good key frame must leave the
                // encoder refinable; otherwise the empty result below could come from having
                // nothing to refine.
                ASSERT_TRUE(encoder->refinable());
                state().answer = [answer = c.answer](std::size_t) { return answer; };
                EXPECT_FALSE(encoder->refine(picture(), 1.5));
            } else {
                EXPECT_FALSE(encodeAnswered(*encoder, c.answer));
            }
            EXPECT_EQ(state().closes, 1) << "the session goes with the failure";

            // Dead from now on: nothing is submitted any more.
            EXPECT_FALSE(encoder->refinable());
            // The next answer is a good key frame, so an empty result can only come from the
            // encoder's own state. The unchanged count shows that neither call reached the
            // session.
            const std::size_t submitted = state().submissions.size();
            EXPECT_FALSE(encodeAnswered(*encoder, samples::key()));
            EXPECT_FALSE(encoder->refine(picture(), 2));
            EXPECT_EQ(state().submissions.size(), submitted);
        }
    }
}

TEST_F(VideoEncoderTest, DestroyingTheEncoderClosesItsSession) {
    auto encoder = make();
    ASSERT_TRUE(encoder->encode(picture(), 0));
    EXPECT_EQ(state().closes, 0);
    // The fixture still holds the fake state, so the close count can be read after the encoder is
    // gone.
    encoder.reset();
    EXPECT_EQ(state().closes, 1);
}

}  // namespace
}  // namespace rh
