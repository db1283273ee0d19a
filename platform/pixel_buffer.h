#pragma once

#include <cstdint>
#include <vector>

namespace rh {

// A rectangle of a picture, in pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// A captured or drawn picture: 4 bytes per pixel in B, G, R, X order, rows `stride` bytes apart.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> bytes;
    // The pictures of one capture are numbered 1, 2, 3…; 0 is a picture of no numbered sequence.
    // Picture n differs from picture n - 1 only inside `changed`: every pixel outside these
    // rectangles is the same in both. Picture 1 and unnumbered pictures count as new everywhere.
    std::uint64_t serial = 0;
    std::vector<PixelRect> changed;
};

}  // namespace rh
