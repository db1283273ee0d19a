#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cstdint>

namespace rh::bench {

// How close a decoded luma picture is to its reference.
struct LumaQuality {
    double ssim = 0;  // mean SSIM over 8x8 windows every 4 pixels, as x264 and ffmpeg compute it
    double psnr = 0;  // dB; 100 for identical pictures
};

// Both pictures are `width` x `height` bytes with rows `width` apart.
LumaQuality compareLuma(const std::uint8_t* reference, const std::uint8_t* picture, int width, int height);

// Decodes `stream` (H.264 of `width` x `height` pictures) with ffmpeg, through the file `file`,
// and hands each picture (I420, its luma first) to `picture` in the stream's order.
void decodeFrames(const std::vector<std::uint8_t>& stream, const std::filesystem::path& file, int width,
                  int height, const std::function<void(const std::uint8_t* picture)>& picture);

// One decoded frame of a stream of ScreenScript steps, in the stream's order: the step its barcode
// names (none when unreadable); for a frame of steps 1 to the last drawn (of the last, only its
// first frame: the others came after the end), its luma quality against that step drawn again,
// and that reference.
struct StepFrame {
    std::size_t index = 0;
    std::optional<std::uint32_t> step;
    std::optional<LumaQuality> quality;
    const std::vector<std::uint8_t>* reference = nullptr;
};

// Decodes `stream` (H.264 of `width` x `height` steps shown on X display `display`) with ffmpeg,
// through the file `file`, and hands each frame to `frame`. The references are drawn again on
// `display` once the first counted frame is decoded; frames out of step order throw.
void decodeSteps(const std::vector<std::uint8_t>& stream, const std::filesystem::path& file,
                 const std::string& display, int width, int height, std::uint32_t steps,
                 const std::function<void(const StepFrame&)>& frame);

}  // namespace rh::bench
