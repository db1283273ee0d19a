// The fixture's file decoded by an independent decoder: Debian's ffmpeg.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/synthetic_picture.h"
#include "diagnostics/video_fixture.h"
#include "platform/linux/codec/x264_session.h"
#include "tests/support/h264_stream.h"
#include "tests/support/processes.h"

namespace rh {
namespace {

using test::Bytes;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int frameCount = 12;
constexpr std::size_t frameBytes = std::size_t{width} * height * 4;

std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Mean absolute difference of the B, G and R bytes of two BGRA pictures.
double meanDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes; i += 4) {
        for (std::size_t c = 0; c < 3; ++c) sum += static_cast<std::uint64_t>(std::abs(a[i + c] - b[i + c]));
    }
    return static_cast<double>(sum) / static_cast<double>(bytes / 4 * 3);
}

TEST(FixtureDecodeTest, FfmpegDecodesEveryFrameCloseToTheDrawnPicture) {
    test::TempDir directory;
    const auto json = directory.path() / "fixture.json";
    X264SessionFactory sessions;
    runVideoFixture(sessions, json);

    const auto file = nlohmann::json::parse(contents(json));
    const Bytes record = test::fromBase64(file.at("config").at("description"));
    std::vector<Bytes> units;
    for (const auto& frame : file.at("frames")) units.push_back(test::fromBase64(frame.at("avcc")));
    ASSERT_EQ(units.size(), static_cast<std::size_t>(frameCount));
    const auto decoded = test::decodeWithFfmpeg(test::annexB(record, units), directory.path());
    ASSERT_TRUE(decoded.status) << "ffmpeg did not finish";
    EXPECT_EQ(*decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    ASSERT_EQ(decoded.frames.size(), frameBytes * frameCount) << "12 frames of 1920x1080";

    // Each decoded frame looks like the picture drawn for it: close on average, far from the
    // bare background, and with the marker where that frame had it.
    SyntheticPicture picture;
    PixelBuffer drawn{width, height, width * 4, Bytes(frameBytes)};
    Bytes background(frameBytes);
    for (std::size_t i = 0; i < frameBytes; i += 4) {
        background[i] = 23, background[i + 1] = 18, background[i + 2] = 14;  // RGB (0.055, 0.07, 0.09)
    }
    for (int i = 0; i < frameCount; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        ASSERT_TRUE(picture.draw(drawn, i, frameCount));
        const auto* frame = reinterpret_cast<const std::uint8_t*>(decoded.frames.data()) + frameBytes * i;
        const double difference = meanDifference(frame, drawn.bytes.data(), frameBytes);
        const double fromBackground = meanDifference(frame, background.data(), frameBytes);
        std::cout << "frame " << i + 1 << ": mean absolute difference " << difference << ", from background "
                  << fromBackground << '\n';
        EXPECT_LT(difference, 6.0);
        // The first frame spends only its share of the rate, so it is the coarsest.
        EXPECT_GT(fromBackground, (i == 0 ? 2.5 : 3.0) * difference);

        const int step = i % 10;
        const int at = step <= 5 ? step : 10 - step;
        for (int k = 0; k <= 5; ++k) {
            // The centre of the marker's square at step k; amber is B 87, G 186, R 240.
            const std::size_t pixel = (std::size_t{978} * width + 1420 + 75 * k + 18) * 4;
            const bool amber = std::abs(frame[pixel] - 87) < 40 && std::abs(frame[pixel + 1] - 186) < 40 &&
                               std::abs(frame[pixel + 2] - 240) < 40;
            EXPECT_EQ(amber, k == at) << "marker step " << k;
        }
    }
}

}  // namespace
}  // namespace rh
