#pragma once

#include <cstdint>
#include <vector>

namespace rh {

// A captured or drawn picture: 4 bytes per pixel in B, G, R, X order, rows `stride` bytes apart.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> bytes;
};

}  // namespace rh
