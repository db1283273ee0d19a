// The fixture's file decoded by an independent decoder: Debian's ffmpeg.
#include <gtest/gtest.h>
#include <openssl/evp.h>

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
#include "platform/linux/x264_session.h"
#include "tests/support/processes.h"

namespace rh {
namespace {

using Bytes = std::vector<std::uint8_t>;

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

Bytes fromBase64(const std::string& text) {
    Bytes out(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0 || text.size() % 4 != 0) throw std::runtime_error("bad Base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

void appendStartCode(Bytes& stream, const std::uint8_t* nal, std::size_t length) {
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x01});
    stream.insert(stream.end(), nal, nal + length);
}

// The Annex B byte stream a plain H.264 decoder reads: the record's SPS and PPS, then every
// access unit's NAL units, each behind a start code instead of its length.
Bytes annexB(const Bytes& record, const std::vector<Bytes>& accessUnits) {
    Bytes stream;
    if (record.size() < 8 || (record[5] & 0x1F) != 1) throw std::runtime_error("expected one SPS");
    const std::size_t spsLength = (std::size_t{record[6]} << 8) | record[7];
    const std::size_t pps = 8 + spsLength;
    if (record.size() < pps + 3 || record[pps] != 1) throw std::runtime_error("expected one PPS");
    const std::size_t ppsLength = (std::size_t{record[pps + 1]} << 8) | record[pps + 2];
    if (record.size() < pps + 3 + ppsLength) throw std::runtime_error("short record");
    appendStartCode(stream, &record[8], spsLength);
    appendStartCode(stream, &record[pps + 3], ppsLength);
    for (const Bytes& unit : accessUnits) {
        for (std::size_t offset = 0; offset < unit.size();) {
            if (unit.size() - offset < 4) throw std::runtime_error("short length field");
            const std::size_t length = (std::size_t{unit[offset]} << 24) |
                                       (std::size_t{unit[offset + 1]} << 16) |
                                       (std::size_t{unit[offset + 2]} << 8) | unit[offset + 3];
            if (length > unit.size() - offset - 4) throw std::runtime_error("short NAL unit");
            appendStartCode(stream, &unit[offset + 4], length);
            offset += 4 + length;
        }
    }
    return stream;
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
    const Bytes record = fromBase64(file.at("config").at("description"));
    std::vector<Bytes> units;
    for (const auto& frame : file.at("frames")) units.push_back(fromBase64(frame.at("avcc")));
    ASSERT_EQ(units.size(), static_cast<std::size_t>(frameCount));
    const Bytes stream = annexB(record, units);
    const auto input = directory.path() / "fixture.h264";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

    // Any decoder complaint ends ffmpeg with an error and lands in the error file.
    const auto output = directory.path() / "frames.raw";
    const auto errors = directory.path() / "errors.txt";
    test::ChildProcess ffmpeg({"/bin/sh", "-c",
                               "exec ffmpeg -nostdin -v error -xerror -err_detect explode -f h264 -i \"$1\" "
                               "-f rawvideo -pix_fmt bgra \"$2\" 2>\"$3\"",
                               "ffmpeg", input.string(), output.string(), errors.string()},
                              {});
    const auto status = ffmpeg.wait(120);
    ASSERT_TRUE(status) << "ffmpeg did not finish";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(contents(errors), "");

    const std::string decoded = contents(output);
    ASSERT_EQ(decoded.size(), frameBytes * frameCount) << "12 frames of 1920x1080";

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
        const auto* frame = reinterpret_cast<const std::uint8_t*>(decoded.data()) + frameBytes * i;
        const double difference = meanDifference(frame, drawn.bytes.data(), frameBytes);
        const double fromBackground = meanDifference(frame, background.data(), frameBytes);
        std::cout << "frame " << i + 1 << ": mean absolute difference " << difference << ", from background "
                  << fromBackground << '\n';
        EXPECT_LT(difference, 6.0);
        EXPECT_GT(fromBackground, 3 * difference);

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
