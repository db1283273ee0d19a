#pragma once

#include <cstdint>

namespace rh::bench {

// How close a decoded luma picture is to its reference.
struct LumaQuality {
    double ssim = 0;  // mean SSIM over 8x8 windows every 4 pixels, as x264 and ffmpeg compute it
    double psnr = 0;  // dB; 100 for identical pictures
};

// Both pictures are `width` x `height` bytes with rows `width` apart.
LumaQuality compareLuma(const std::uint8_t* reference, const std::uint8_t* picture, int width, int height);

}  // namespace rh::bench
