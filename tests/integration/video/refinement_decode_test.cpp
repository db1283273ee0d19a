// A still picture made sharper frame by frame after a coarse frame, decoded by Debian's ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/codec/x264_session.h"
#include "platform/linux/picture/pictures.h"
#include "tests/support/h264_stream.h"
#include "tests/support/processes.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

using test::Bytes;

constexpr int width = 256;
constexpr int height = 128;
// The hd stream's rate per macroblock (1.5 Mbit/s over 1920x1080), for this picture's 128.
constexpr std::int64_t bitRate = 1500000LL * 128 / 8160;
constexpr int frameRate = 15;

// Dark strokes on a light page in rows of 16 pixels, as text is; `area` only, the rest plain.
PixelBuffer page(PixelRect area) {
    PixelBuffer picture{width, height, width * 4, Bytes(std::size_t{width} * height * 4, 0xEB)};
    std::uint32_t seed = 11;
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const bool ink = y % 16 > 3 && y % 16 < 13 && ((seed >> 24) % 4 == 0 || x % 7 == 2);
            for (int c = 0; c < 3; ++c)
                picture.bytes[std::size_t(y) * picture.stride + x * 4 + c] = ink ? 0x1E : 0xEB;
        }
    }
    return picture;
}

double lumaPsnr(const std::uint8_t* a, const std::uint8_t* b) {
    double squares = 0;
    for (int i = 0; i < width * height; ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    return squares == 0 ? 100 : 10 * std::log10(255.0 * 255 * width * height / squares);
}

struct Stream {
    Bytes record;
    std::vector<Bytes> units;
    std::size_t refinementBytes = 0;
    double seconds = 0;  // from the picture to the last refinement
};

// Encodes `before`, then `picture` as an ordinary frame, then refinements of it at the frame rate
// until the session has nothing left to refine.
Stream refined(const PixelBuffer& before, const PixelBuffer& picture, std::vector<PixelRect> changed) {
    X264SessionFactory sessions;
    CompressionSettings settings;
    settings.width = width;
    settings.height = height;
    settings.averageBitRate = bitRate;
    settings.expectedFrameRate = frameRate;
    auto created = sessions.create(settings);
    auto session = std::move(std::get<std::unique_ptr<CompressionSession>>(created));
    Stream stream;
    const auto keep = [&](EncodeResult result) {
        auto* frame = std::get_if<EncodedFrame>(&result);
        EXPECT_TRUE(frame);
        if (!frame) return std::size_t{0};
        if (stream.record.empty()) stream.record = frame->format->decoderConfiguration;
        const auto unit = frame->accessUnit();
        stream.units.emplace_back(unit.begin(), unit.end());
        return unit.size();
    };
    PixelBuffer first = before;
    first.serial = 1;
    keep(session->encode(first, 0, false));
    PixelBuffer shown = picture;
    shown.serial = 2;
    shown.changed = std::move(changed);
    keep(session->encode(shown, 1, false));
    double time = 1;
    int frames = 0;
    while (session->refinable() && frames < 20 * frameRate) {
        time += 1.0 / frameRate;
        ++frames;
        stream.refinementBytes += keep(session->refine(shown, time));
    }
    EXPECT_FALSE(session->refinable()) << "refined for 20 s";
    stream.seconds = time - 1;
    return stream;
}

// The luma of each decoded frame's PSNR against `picture`'s.
std::vector<double> psnrs(const Stream& stream, const PixelBuffer& picture) {
    test::TempDir directory;
    const auto decoded =
        test::decodeWithFfmpeg(test::annexB(stream.record, stream.units), directory.path(), 120, "yuv420p");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    PixelBuffer planar;
    makePlanar(planar, width, height);
    convertPart(picture.bytes.data(), picture.stride, planar, {0, 0, width, height});
    const std::size_t frameBytes = std::size_t{width} * height * 3 / 2;
    std::vector<double> out;
    for (std::size_t at = 0; at + frameBytes <= decoded.frames.size(); at += frameBytes) {
        out.push_back(lumaPsnr(planar.pixels().data(),
                               reinterpret_cast<const std::uint8_t*>(decoded.frames.data()) + at));
    }
    EXPECT_EQ(out.size(), stream.units.size());
    return out;
}

TEST(RefinementDecodeTest, AStillPictureAfterACoarseFrameBecomesNearLosslessThenNothingIsLeft) {
    const PixelBuffer text = page({0, 0, width, height});
    const Stream stream = refined(page({0, 0, 0, 0}), text, {{0, 0, width, height}});
    const auto quality = psnrs(stream, text);
    ASSERT_GE(quality.size(), 3u);
    std::cout << "coarse " << quality[1] << " dB, refined " << quality.back() << " dB after "
              << quality.size() - 2 << " frames, " << stream.refinementBytes << " bytes, " << stream.seconds
              << " s\n";
    EXPECT_LT(quality[1], 44) << "the page changed at once is coarse";
    EXPECT_GE(quality.back(), 48);
    for (std::size_t i = 2; i < quality.size(); ++i)
        EXPECT_GE(quality[i], quality[i - 1] - 0.1) << "frame " << i;
    // Within the rate: what the bucket drained in the time, and its depth, give or take what a
    // frame's prediction missed by.
    EXPECT_LE(stream.refinementBytes * 8.0, 1.1 * bitRate * (stream.seconds + 1.0));
}

TEST(RefinementDecodeTest, OnlyTheCoarseRegionIsCodedAgain) {
    const PixelBuffer whole = page({0, 0, width, height});
    const PixelBuffer region = page({64, 32, 64, 32});
    const Stream everywhere = refined(page({0, 0, 0, 0}), whole, {{0, 0, width, height}});
    const Stream oneRegion = refined(page({0, 0, 0, 0}), region, {{64, 32, 64, 32}});
    const auto quality = psnrs(oneRegion, region);
    ASSERT_GE(quality.size(), 3u);
    EXPECT_GE(quality.back(), 48);
    std::cout << "refinement of the whole page " << everywhere.refinementBytes << " bytes, of an eighth "
              << oneRegion.refinementBytes << " bytes\n";
    EXPECT_LT(oneRegion.refinementBytes * 4, everywhere.refinementBytes);
}

}  // namespace
}  // namespace rh
