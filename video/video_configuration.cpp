#include "video/video_configuration.h"

#include <cstdio>

#include "texts/host_error.h"

namespace rh {

namespace {

constexpr std::size_t minimumRecord = 7;
constexpr std::size_t maximumRecord = 2048;
constexpr std::int32_t maximumSide = 1920;

bool validSide(std::int32_t side) {
    return side >= 2 && side <= maximumSide && side % 2 == 0;
}

}  // namespace

VideoConfiguration::VideoConfiguration(std::span<const std::uint8_t> record, std::int32_t codedWidth,
                                       std::int32_t codedHeight) {
    // Byte 0 is configurationVersion; the low two bits of byte 4 are lengthSizeMinusOne, and the
    // packets carry 4-byte NAL lengths.
    if (record.size() < minimumRecord || record.size() > maximumRecord || record[0] != 1 ||
        (record[4] & 0x03) != 0x03 || !validSide(codedWidth) || !validSide(codedHeight)) {
        throw HostError("视频编码配置无效。");
    }
    // Profile, profile compatibility and level, as in RFC 6381.
    char text[16];
    std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", record[1], record[2], record[3]);
    codec = text;
    width = codedWidth;
    height = codedHeight;
    description.assign(record.begin(), record.end());
}

}  // namespace rh
