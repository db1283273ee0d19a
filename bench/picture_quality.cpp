/*
 * Measures how well an H.264 stream of the scripted desktop kept its picture, by replaying the
 * script and comparing luma frame by frame. decodeSteps drives the work: decodeFrames has ffmpeg
 * turn the stream into raw pictures, the step number is read back out of each one, and a second
 * ScreenScript is advanced to that step to supply the reference for compareLuma. The replay moves
 * forward only, so the frames to be compared must arrive in step order.
 */
#include "bench/picture_quality.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "bench/screen_script.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace rh::bench {
namespace {

// Sums of one 4x4 block of both pictures.
struct BlockSums {
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t squares = 0;  // a² + b²
    std::int64_t product = 0;  // a·b
    BlockSums& operator+=(const BlockSums& other) {
        a += other.a;
        b += other.b;
        squares += other.squares;
        product += other.product;
        return *this;
    }
};

// SSIM of one 8x8 window from its sums over 64 pixels.
double windowSsim(const BlockSums& s) {
    constexpr double c1 = 0.01 * 0.01 * 255 * 255 * 64;
    // The factor 64 * 63 matches the scale of the variances below: 64 times a sum of squares minus
    // the squared sum is 64 * 63 times the sample variance. Equal pictures give exactly 1, since
    // the variances are then twice the covariance.
    constexpr double c2 = 0.03 * 0.03 * 255 * 255 * 64 * 63;
    const double a = static_cast<double>(s.a);
    const double b = static_cast<double>(s.b);
    const double variances = static_cast<double>(s.squares) * 64 - a * a - b * b;
    const double covariance = static_cast<double>(s.product) * 64 - a * b;
    return (2 * a * b + c1) * (2 * covariance + c2) / ((a * a + b * b + c1) * (variances + c2));
}

}  // namespace

LumaQuality compareLuma(const std::uint8_t* reference, const std::uint8_t* picture, int width, int height) {
    const int blocksWide = width / 4;
    const int blocksHigh = height / 4;
    std::vector<BlockSums> blocks(static_cast<std::size_t>(blocksWide) *
                                  static_cast<std::size_t>(blocksHigh));
    // Needs 64 bits: a 1920x1080 picture can reach about 1.3e11.
    std::int64_t squaredError = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* a = reference + static_cast<std::ptrdiff_t>(y) * width;
        const std::uint8_t* b = picture + static_cast<std::ptrdiff_t>(y) * width;
        // Rows and columns beyond the last whole 4x4 block count towards the squared error but not
        // towards SSIM.
        BlockSums* row = y / 4 < blocksHigh ? &blocks[static_cast<std::size_t>(y / 4) * blocksWide] : nullptr;
        for (int x = 0; x < width; ++x) {
            const int va = a[x];
            const int vb = b[x];
            squaredError += (va - vb) * (va - vb);
            if (row && x / 4 < blocksWide) {
                BlockSums& block = row[x / 4];
                block.a += va;
                block.b += vb;
                block.squares += va * va + vb * vb;
                block.product += va * vb;
            }
        }
    }
    double ssim = 0;
    int windows = 0;
    // Windows overlap by half, so each is summed from four neighbouring blocks instead of 64
    // pixels. 1920x1080 has 480x270 blocks and so 479x269 windows.
    for (int by = 0; by + 1 < blocksHigh; ++by) {
        for (int bx = 0; bx + 1 < blocksWide; ++bx) {
            BlockSums sums = blocks[static_cast<std::size_t>(by) * blocksWide + bx];
            sums += blocks[static_cast<std::size_t>(by) * blocksWide + bx + 1];
            sums += blocks[static_cast<std::size_t>(by + 1) * blocksWide + bx];
            sums += blocks[static_cast<std::size_t>(by + 1) * blocksWide + bx + 1];
            ssim += windowSsim(sums);
            ++windows;
        }
    }
    LumaQuality quality;
    quality.ssim = windows ? ssim / windows : 1.0;
    const double mse = static_cast<double>(squaredError) / (static_cast<double>(width) * height);
    // Equal pictures would divide by zero, so they get a fixed 100. A mean squared error of 1
    // gives about 48.1 dB.
    quality.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 100.0;
    return quality;
}

void decodeFrames(const std::vector<std::uint8_t>& stream, const std::filesystem::path& file, int width,
                  int height, const std::function<void(const std::uint8_t* picture)>& picture) {
    {
        // The inner scope closes the file, flushing it before ffmpeg opens it.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::string command = "ffmpeg -nostdin -v error -f h264 -i '" + file.string() +
                                "' -f rawvideo -pix_fmt yuv420p -fps_mode passthrough pipe:1";
    std::unique_ptr<FILE, int (*)(FILE*)> decoder(popen(command.c_str(), "r"), pclose);
    if (!decoder) throw std::runtime_error("cannot run ffmpeg");
    const std::size_t lumaSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // One yuv420p picture is full-size luma followed by two quarter-size chroma planes, 3,110,400
    // bytes at 1920x1080. The buffer is reused, so a callback must copy what it wants to keep.
    std::vector<std::uint8_t> decoded(lumaSize * 3 / 2);
    while (std::fread(decoded.data(), 1, decoded.size(), decoder.get()) == decoded.size()) picture(decoded.data());
}

void decodeSteps(const std::vector<std::uint8_t>& stream, const std::filesystem::path& file,
                 const std::string& display, int width, int height, std::uint32_t steps,
                 const std::function<void(const StepFrame&)>& frame) {
    std::optional<ScreenScript> replay;
    std::vector<std::uint8_t> reference;
    bool lastStepSeen = false;
    std::size_t index = 0;
    decodeFrames(stream, file, width, height, [&](const std::uint8_t* picture) {
        StepFrame decoded;
        decoded.index = index++;
        decoded.step = readStep(picture, width, width, height);
        const auto step = decoded.step;
        // Frames with no readable step, or one outside 1 to steps, are passed on uncompared. So
        // are repeats of the last step after its first frame.
        if (step && *step >= 1 && *step <= steps && !(*step == steps && lastStepSeen)) {
            lastStepSeen = lastStepSeen || *step == steps;
            if (!replay) replay.emplace(display);
            if (replay->step() > *step) throw std::runtime_error("frames out of step order");
            // Repeated frames of a step share one reference. Steps 3, 3, 5 advance the replay by
            // three, none and two, and fetch luma twice.
            if (reference.empty() || replay->step() != *step) {
                while (replay->step() < *step) replay->next();
                reference = replay->luma();
            }
            decoded.quality = compareLuma(reference.data(), picture, width, height);
            // Points at a local buffer that a later step overwrites, so it is good only during the
            // callback.
            decoded.reference = &reference;
        }
        frame(decoded);
    });
}

}  // namespace rh::bench
