#include "platform/linux/codec/x264_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/picture/pictures.h"
#include "video/frame_wire.h"
#include "video/video_encoder.h"

namespace rh {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<const PixelBuffer> plainPicture(int width, int height, std::uint8_t shade = 0x20) {
    auto picture = std::make_shared<PixelBuffer>(
        PixelBuffer{width, height, width * 4, Bytes(static_cast<std::size_t>(width) * 4 * height, shade)});
    picture->bytes[0] = 0xDC;
    return picture;
}

// The NAL unit types of a length-prefixed access unit, in order.
std::vector<int> nalTypes(const Bytes& unit) {
    std::vector<int> types;
    for (std::size_t offset = 0; offset + 4 < unit.size();) {
        const std::size_t length = (std::size_t{unit[offset]} << 24) | (std::size_t{unit[offset + 1]} << 16) |
                                   (std::size_t{unit[offset + 2]} << 8) | unit[offset + 3];
        types.push_back(unit[offset + 4] & 0x1F);
        offset += 4 + length;
    }
    return types;
}

TEST(X264EncoderTest, ThreeFramesGiveAKeyFrameWithConfigurationThenDeltas) {
    X264SessionFactory sessions;
    VideoEncoder encoder(sessions, 64, 48, StreamQuality::hd, VideoWire::headerSize);
    std::vector<EncodedVideo> outputs;
    for (int i = 0; i < 3; ++i) {
        auto output = encoder.encode(*plainPicture(64, 48), i / 15.0);
        ASSERT_TRUE(output) << "every frame comes out at once";
        outputs.push_back(std::move(*output));
    }

    ASSERT_TRUE(outputs[0].configuration);
    const VideoConfiguration& configuration = *outputs[0].configuration;
    EXPECT_EQ(configuration.width, 64);
    EXPECT_EQ(configuration.height, 48);
    EXPECT_EQ(configuration.codec.substr(0, 7), "avc1.42") << "Baseline profile";
    EXPECT_TRUE(outputs[0].frame.keyFrame);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_FALSE(outputs[i].configuration);
            EXPECT_FALSE(outputs[i].frame.keyFrame);
        }
        EXPECT_EQ(outputs[i].frame.headroom, VideoWire::headerSize) << "room for the packet header";
        const auto unit = outputs[i].frame.accessUnit();
        const Bytes accessUnit(unit.begin(), unit.end());
        EXPECT_TRUE(VideoWire::validAVCC(accessUnit, outputs[i].frame.keyFrame));
        for (const int type : nalTypes(accessUnit)) {
            EXPECT_EQ(type, i == 0 ? 5 : 1) << "slices only";
        }
    }
}

// The session on its own: the record, the flags and the refusals.
class X264SessionTest : public ::testing::Test {
protected:
    // With a `bitRate` (bits a second, at 15 frames a second), every frame gets its quantizer.
    static CompressionSettings settings(int width, int height, std::int64_t bitRate = 0) {
        CompressionSettings settings;
        settings.width = width;
        settings.height = height;
        if (bitRate) {
            settings.averageBitRate = bitRate;
            settings.expectedFrameRate = 15;
        }
        return settings;
    }
    std::unique_ptr<CompressionSession> prepared(int width, int height, std::int64_t bitRate = 0) {
        auto created = sessions.create(settings(width, height, bitRate));
        auto* session = std::get_if<std::unique_ptr<CompressionSession>>(&created);
        EXPECT_TRUE(session && *session);
        return session ? std::move(*session) : nullptr;
    }

    // Encodes and keeps the result; the frame, if there was one.
    const EncodedFrame* encode(CompressionSession& session, const PixelBuffer& picture, double time,
                               bool force = false) {
        results.push_back(session.encode(picture, time, force));
        return std::get_if<EncodedFrame>(&results.back());
    }
    static Bytes unit(const EncodedFrame& frame) {
        const auto bytes = frame.accessUnit();
        return Bytes(bytes.begin(), bytes.end());
    }

    X264SessionFactory sessions;
    std::deque<EncodeResult> results;
};

TEST_F(X264SessionTest, RefusesSizesAndSettingsItCannotEncode) {
    using Refusal = CompressionSessionFactory::Refusal;
    for (const auto& [width, height] : std::initializer_list<std::pair<int, int>>{
             {0, 48}, {64, 0}, {63, 48}, {64, 47}, {-64, 48}, {32768, 48}}) {
        const auto created = sessions.create(settings(width, height));
        const auto* refusal = std::get_if<Refusal>(&created);
        ASSERT_TRUE(refusal) << width << "x" << height;
        EXPECT_EQ(*refusal, Refusal::unavailable);
    }
    const auto refusedSetting = [](auto change) {
        CompressionSettings wrong = settings(64, 48, 1500000);
        change(wrong);
        return wrong;
    };
    const CompressionSettings refused[] = {
        refusedSetting([](CompressionSettings& s) { s.averageBitRate = 999; }),
        refusedSetting([](CompressionSettings& s) { s.averageBitRate = -1500000; }),
        refusedSetting([](CompressionSettings& s) { s.expectedFrameRate = -15; }),
        refusedSetting([](CompressionSettings& s) { s.maxKeyFrameInterval = -1; }),
    };
    for (const CompressionSettings& wrong : refused) {
        const auto created = sessions.create(wrong);
        const auto* refusal = std::get_if<Refusal>(&created);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(*refusal, Refusal::unsupportedSettings);
    }
}

TEST_F(X264SessionTest, DecoderConfigurationRecordHoldsTheParameterSets) {
    auto session = prepared(1280, 720);
    ASSERT_TRUE(session);
    const EncodedFrame* frame = encode(*session, *plainPicture(1280, 720), 0);
    ASSERT_TRUE(frame && frame->format);
    const SampleFormat& format = *frame->format;
    EXPECT_EQ(format.width, 1280);
    EXPECT_EQ(format.height, 720);

    const Bytes& record = format.decoderConfiguration;
    ASSERT_GE(record.size(), 11u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 0x42) << "Baseline";
    EXPECT_EQ(record[4], 0xFF) << "4-byte NAL lengths";
    EXPECT_EQ(record[5], 0xE1) << "one SPS";
    const std::size_t spsLength = (std::size_t{record[6]} << 8) | record[7];
    ASSERT_LT(8 + spsLength + 3, record.size());
    EXPECT_EQ(record[8] & 0x1F, 7);
    // The record's profile, compatibility and level bytes are the SPS's own.
    EXPECT_EQ(Bytes(record.begin() + 1, record.begin() + 4), Bytes(record.begin() + 9, record.begin() + 12));
    const std::size_t pps = 8 + spsLength;
    EXPECT_EQ(record[pps], 1) << "one PPS";
    const std::size_t ppsLength = (std::size_t{record[pps + 1]} << 8) | record[pps + 2];
    EXPECT_EQ(record[pps + 3] & 0x1F, 8);
    EXPECT_EQ(record.size(), pps + 3 + ppsLength);
    EXPECT_NO_THROW(VideoConfiguration(record, format.width, format.height));
}

TEST_F(X264SessionTest, EachFrameComesOutOfItsCallWithItsSyncFlag) {
    auto session = prepared(64, 48);
    ASSERT_TRUE(session);
    // The first frame is an IDR frame on its own; a forced key frame later is one too.
    const bool force[] = {false, false, true, false};
    const bool key[] = {true, false, true, false};
    for (std::size_t i = 0; i < std::size(force); ++i) {
        SCOPED_TRACE(i);
        const EncodedFrame* frame = encode(*session, *plainPicture(64, 48, static_cast<std::uint8_t>(0x20 + 8 * i)),
                                           static_cast<double>(i) / 15, force[i]);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->keyFrame, key[i]);
        EXPECT_TRUE(VideoWire::validAVCC(unit(*frame), key[i]));
    }
}

// Noise that differs from picture to picture, numbered `serial`, said to have changed in `changed`.
std::shared_ptr<const PixelBuffer> noise(int width, int height, std::uint32_t seed, std::uint64_t serial,
                                         std::vector<PixelRect> changed) {
    auto picture = std::make_shared<PixelBuffer>(*plainPicture(width, height));
    for (auto& byte : picture->bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    picture->serial = serial;
    picture->changed = std::move(changed);
    return picture;
}

// The input planes keep the previous picture: a numbered picture that follows it is converted
// only where it says it changed, anything else whole.
TEST_F(X264SessionTest, ConvertsANumberedPictureOnlyWhereItSaysItChanged) {
    auto session = prepared(256, 128, 1500000);
    ASSERT_TRUE(session);
    const PixelRect whole{0, 0, 256, 128};
    const auto encode = [&](std::shared_ptr<const PixelBuffer> picture, double time) -> std::size_t {
        const EncodedFrame* frame = this->encode(*session, *picture, time);
        EXPECT_TRUE(frame);
        return frame ? frame->accessUnit().size() : 0;
    };
    auto grey = std::make_shared<PixelBuffer>(*plainPicture(256, 128, 0x40));
    grey->serial = 1;
    grey->changed = {whole};
    encode(grey, 0);
    // All noise, said to differ from the grey picture in one corner only: only the corner counts.
    const std::size_t corner = encode(noise(256, 128, 1, 2, {{0, 0, 16, 16}}), 1);
    EXPECT_LT(corner, 600u);
    // The same noise said to differ everywhere, and noise in a picture of no numbered sequence.
    const std::size_t everywhere = encode(noise(256, 128, 1, 3, {whole}), 2);
    const std::size_t unnumbered = encode(noise(256, 128, 2, 0, {{0, 0, 16, 16}}), 3);
    EXPECT_GT(everywhere, 8 * corner);
    EXPECT_GT(unnumbered, 8 * corner);
    // A gap in the numbers: whole again.
    EXPECT_GT(encode(noise(256, 128, 3, 7, {{0, 0, 16, 16}}), 4), 8 * corner);
}

// An I420 picture is encoded as its BGRX twin converted: the same stream, whichever form each
// picture of a sequence comes in (x264 reads an I420 picture's own planes, and a BGRX picture
// after one is converted whole, not only where it changed).
TEST_F(X264SessionTest, EncodesAnI420PictureAsItsBgrxTwin) {
    constexpr int width = 128;
    constexpr int height = 96;
    // Each picture differs from the one before inside `changed` only; the last is of no sequence.
    std::vector<std::shared_ptr<const PixelBuffer>> bgrx;
    auto picture = std::make_shared<PixelBuffer>(*plainPicture(width, height, 0x40));
    picture->serial = 1;
    picture->changed = {{0, 0, width, height}};
    bgrx.push_back(picture);
    const std::vector<PixelRect> changes = {{16, 16, 32, 16}, {96, 0, 32, 96}, {0, 80, 64, 16}, {0, 0, 128, 96}};
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        picture = std::make_shared<PixelBuffer>(*picture);
        const PixelRect& part = changes[i];
        for (int row = part.y; row < part.y + part.height; ++row) {
            for (int column = part.x * 4; column < (part.x + part.width) * 4; ++column) {
                seed = seed * 1664525u + 1013904223u;
                picture->bytes[static_cast<std::size_t>(row) * picture->stride + column] =
                    static_cast<std::uint8_t>(seed >> 24);
            }
        }
        picture->serial = i + 2;
        picture->changed = {part};
        bgrx.push_back(picture);
    }
    picture = std::make_shared<PixelBuffer>(*bgrx[2]);
    picture->serial = 0;
    bgrx.push_back(picture);
    const auto twin = [](const PixelBuffer& source) {
        auto planar = std::make_shared<PixelBuffer>();
        makePlanar(*planar, source.width, source.height);
        convertPart(source.bytes.data(), source.stride, *planar, {0, 0, source.width, source.height});
        planar->serial = source.serial;
        planar->changed = source.changed;
        return planar;
    };
    const auto streamOf = [&](const std::string& forms) {
        auto session = prepared(width, height, 1500000);
        std::vector<Bytes> stream;
        for (std::size_t i = 0; i < bgrx.size(); ++i) {
            const auto input = forms[i] == 'y' ? twin(*bgrx[i]) : bgrx[i];
            const EncodedFrame* frame = encode(*session, *input, i / 15.0);
            EXPECT_TRUE(frame) << forms << " frame " << i;
            stream.push_back(frame ? unit(*frame) : Bytes{});
        }
        return stream;
    };
    const auto expected = streamOf("bbbbbb");
    ASSERT_EQ(expected.size(), bgrx.size());
    for (const std::string forms : {"yyyyyy", "ybbyby", "bybyyb"}) {
        EXPECT_EQ(streamOf(forms), expected) << forms;
    }
}

// Content that the coarsest quantizer cannot bring down to the rate goes to x264's own rate
// control: at once when it costs far more than the rate, after a second of it when a little more.
// The stream goes on with a key frame, the same parameter sets, and keeps to the rate.
TEST_F(X264SessionTest, ContentTooCostlyForTheCoarsestQuantizerIsHandedToX264sRateControl) {
    struct Case {
        const char* name;
        std::int64_t bitRate;
        PixelRect noisy;  // after a grey first frame, new noise here in every frame
        std::size_t handedOverAfter, handedOverBefore;  // frames
    };
    const PixelRect whole{0, 0, 256, 128};
    for (const Case& c : {Case{"noise everywhere, at a hundred times the rate", 20000, whole, 1, 5},
                          Case{"eight noisy macroblocks, just beyond the rate at the coarsest quantizer",
                               10000,
                               {0, 0, 64, 32},
                               15,
                               120}}) {
        SCOPED_TRACE(c.name);
        results.clear();
        auto prepared256 = prepared(256, 128, c.bitRate);
        ASSERT_TRUE(prepared256);
        auto& session = *prepared256;
        auto grey = std::make_shared<PixelBuffer>(*plainPicture(256, 128, 0x40));
        grey->serial = 1;
        grey->changed = {whole};
        ASSERT_TRUE(encode(session, *grey, 0));
        constexpr std::uint32_t frames = 180;
        for (std::uint32_t frame = 1; frame < frames; ++frame) {
            ASSERT_TRUE(encode(session, *noise(256, 128, frame, frame + 1, {c.noisy}), frame / 15.0));
        }
        ASSERT_EQ(results.size(), frames);
        std::vector<std::size_t> keys;
        double late = 0;
        const auto& first = std::get<EncodedFrame>(results[0]);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& frame = std::get<EncodedFrame>(results[i]);
            EXPECT_EQ(frame.format->decoderConfiguration, first.format->decoderConfiguration);
            if (frame.keyFrame) keys.push_back(i);
            if (i >= frames - 30) late += static_cast<double>(frame.accessUnit().size());
        }
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0], 0u);
        EXPECT_GT(keys[1], c.handedOverAfter);
        EXPECT_LT(keys[1], c.handedOverBefore);
        // The last two seconds keep to the rate.
        EXPECT_LT(late, 2 * static_cast<double>(c.bitRate) / 8 * 1.5);
    }
}

// A lower rate asked for mid-stream (the path to the controller carries less) holds from then on,
// with either rate control, at the lower frame rate that comes with it.
TEST_F(X264SessionTest, KeepsToARateLoweredMidStream) {
    for (const bool perFrame : {true, false}) {
        SCOPED_TRACE(perFrame ? "a quantizer per frame" : "x264's rate control");
        X264Tuning tuning;
        tuning.quantizerPerFrame = perFrame;
        X264SessionFactory factory(tuning);
        auto created = factory.create(settings(256, 128, 1500000));
        auto* made = std::get_if<std::unique_ptr<CompressionSession>>(&created);
        ASSERT_TRUE(made && *made);
        CompressionSession& session = **made;
        const PixelRect moving{0, 0, 64, 32};
        std::uint64_t serial = 1;
        double time = 0;
        // Bits a second over the last `seconds` of `frames` frames at `rate` a second.
        const auto run = [&](int frames, double rate, double seconds) {
            double bits = 0;
            for (int frame = 0; frame < frames; ++frame, time += 1 / rate) {
                ++serial;
                const auto* out = encode(session,
                                         *noise(256, 128, static_cast<std::uint32_t>(serial), serial,
                                                {serial == 2 ? PixelRect{0, 0, 256, 128} : moving}),
                                         time);
                if (!out) return -1.0;
                if (frame >= frames - seconds * rate) {
                    bits += static_cast<double>(out->accessUnit().size()) * 8;
                }
            }
            return bits / seconds;
        };
        const double before = run(60, 15, 2);
        EXPECT_GT(before, 150000) << "content worth more than the lower rate";
        session.setRate(60000, 8);
        const double after = run(48, 8, 3);
        EXPECT_GT(after, 0);
        EXPECT_LT(after, 60000 * 1.3);
    }
}

TEST_F(X264SessionTest, RefusesPicturesThatDoNotFitTheSession) {
    auto session = prepared(64, 48);
    ASSERT_TRUE(session);
    auto shortBuffer = std::make_shared<PixelBuffer>(*plainPicture(64, 48));
    shortBuffer->bytes.resize(shortBuffer->bytes.size() - 1);
    EXPECT_FALSE(encode(*session, *plainPicture(66, 48), 0));
    EXPECT_FALSE(encode(*session, *shortBuffer, 0));
    EXPECT_TRUE(std::holds_alternative<EncodeError>(results.back()));
    // A refusal leaves the session as it was.
    EXPECT_TRUE(encode(*session, *plainPicture(64, 48), 0));
}

}  // namespace
}  // namespace rh
