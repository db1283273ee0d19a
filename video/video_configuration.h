#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rh {

// The H.264 stream as a decoder must be told about it: the "avc1.PPCCLL" codec string, the
// coded picture size and the AVC decoder configuration record (avcC payload).
struct VideoConfiguration {
    std::string codec;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> description;

    // From an encoder's output format: the decoder configuration record and the coded size.
    // Throws HostError "视频编码配置无效。" unless the record is 7 to 2048 bytes with version 1
    // and 4-byte NAL lengths, and each side is even and within 2 to 1920.
    VideoConfiguration(std::span<const std::uint8_t> record, std::int32_t codedWidth,
                       std::int32_t codedHeight);

    // Equal configurations need no new "video-config"; any difference means the format changed.
    bool operator==(const VideoConfiguration&) const = default;
};

}  // namespace rh
