/*
 * Checks which decoder configuration records and picture sizes a VideoConfiguration accepts, and
 * what it then holds. The tests start from one valid 17-byte record and alter a byte, the length
 * or the size, so that a refusal can be tied to that change. Bad input makes the constructor throw
 * a HostError.
 */
#include "video/video_configuration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "texts/host_error.h"

namespace rh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Version 1, Constrained Baseline level 3.1, 4-byte lengths, one SPS and one PPS.
const Bytes record = {0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67,
                      0x42, 0xC0, 0x1F, 0x01, 0x00, 0x02, 0x68, 0xCE};

// Cuts the record when size is below its 17 bytes and pads it with zeros when above.
Bytes resized(std::size_t size) {
    Bytes changed = record;
    changed.resize(size, 0x00);
    return changed;
}

TEST(VideoConfigurationTest, TakesCodecSizeAndRecordFromTheFormat) {
    const VideoConfiguration configuration(record, 1280, 720);
    EXPECT_EQ(configuration.codec, "avc1.42C01F");
    EXPECT_EQ(configuration.width, 1280);
    EXPECT_EQ(configuration.height, 720);
    EXPECT_EQ(configuration.description, record);

    // The codec string takes bytes 1 to 3 as two upper-case hex digits each: 0x64, 0x00, 0x0a give
    // 64000A, so leading zeros must be kept.
    Bytes high = record;
    high[1] = 0x64;
    high[2] = 0x00;
    high[3] = 0x0a;
    EXPECT_EQ(VideoConfiguration(high, 2, 1920).codec, "avc1.64000A");
}

TEST(VideoConfigurationTest, RefusesMalformedRecordsAndSizes) {
    const auto with = [](std::size_t index, std::uint8_t value) {
        Bytes changed = record;
        changed[index] = value;
        return changed;
    };
    struct Case {
        const char* name;
        Bytes record;
        std::int32_t width, height;
    };
    // The low two bits of byte 4 are the length size minus one: 0xFF means 4-byte lengths, 0xFD 2
    // and 0xFE 3. Width 1922 is even, so it fails by exceeding 1920 alone, while 1921 is odd as
    // well.
    const Case cases[] = {
        {"configurationVersion 2", with(0, 0x02), 1280, 720},
        {"lengthSizeMinusOne 1", with(4, 0xFD), 1280, 720},
        {"lengthSizeMinusOne 2", with(4, 0xFE), 1280, 720},
        {"6-byte record", resized(6), 1280, 720},
        {"empty record", {}, 1280, 720},
        {"2049-byte record", resized(2049), 1280, 720},
        {"width 1921", record, 1921, 720},
        {"width 1922", record, 1922, 720},
        {"odd width", record, 1279, 720},
        {"odd height", record, 1280, 719},
        {"width 0", record, 0, 720},
        {"negative height", record, 1280, -720},
    };
    for (const auto& c : cases) {
        try {
            VideoConfiguration refused(c.record, c.width, c.height);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const HostError& error) {
            EXPECT_EQ(error.message(), "视频编码配置无效。") << c.name;
        }
    }
    // The bounds themselves are fine.
    EXPECT_NO_THROW(VideoConfiguration(resized(2048), 1920, 2));
    EXPECT_NO_THROW(VideoConfiguration(resized(7), 2, 1920));
}

TEST(VideoConfigurationTest, EqualOnlyWhenEveryFieldIsEqual) {
    const VideoConfiguration base(record, 1280, 720);
    EXPECT_EQ(base, VideoConfiguration(record, 1280, 720));
    Bytes changedSps = record;
    // Turns the final 0xCE into 0xCF. Codec string and size stay equal, so the description alone
    // must make the two differ.
    changedSps.back() ^= 0x01;
    EXPECT_NE(base, VideoConfiguration(changedSps, 1280, 720));
    EXPECT_NE(base, VideoConfiguration(record, 1280, 722));
    EXPECT_NE(base, VideoConfiguration(record, 1278, 720));
}

}  // namespace
}  // namespace rh
