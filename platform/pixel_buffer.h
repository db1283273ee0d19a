#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

// How a picture's pixels are laid out.
enum class PixelFormat {
    bgrx,  // 4 bytes per pixel in B, G, R, X order, rows `stride` bytes apart
    // Planar 4:2:0 as an H.264 encoder takes it (BT.601, video range, as libyuv's ARGBToI420
    // makes it), even sides: the luma plane (rows `stride` bytes apart), then the blue and the
    // red difference planes of half the width and height (rows chromaStride() bytes apart).
    i420,
};

// A captured or drawn picture: BGRX unless `format` says otherwise.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    // The pixels are `bytes`, unless they live in memory the picture does not own (a capture's
    // shared memory with the window system): then `borrowed` shows them and `owner` keeps that
    // memory alive. Whoever lent them writes there no more once the picture is shared.
    std::vector<std::uint8_t> bytes;
    std::span<const std::uint8_t> borrowed;
    std::shared_ptr<const void> owner;
    // The pictures of one capture are numbered 1, 2, 3…; 0 is a picture of no numbered sequence.
    // Picture n differs from picture n - 1 only inside `changed`: every pixel outside these
    // rectangles is the same in both. Picture 1 and unnumbered pictures count as new everywhere.
    std::uint64_t serial = 0;
    std::vector<PixelRect> changed;
    PixelFormat format = PixelFormat::bgrx;

    // The pixels, wherever they are.
    std::span<const std::uint8_t> pixels() const {
        return borrowed.data() != nullptr ? borrowed : std::span<const std::uint8_t>(bytes);
    }
    // I420: the chroma planes' stride, and where plane 0 (luma), 1 or 2 begins in the pixels.
    int chromaStride() const { return stride / 2; }
    std::size_t planeOffset(int plane) const {
        const auto luma = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
        const auto chroma = static_cast<std::size_t>(chromaStride()) * static_cast<std::size_t>(height / 2);
        return plane == 0 ? 0 : luma + (plane == 2 ? chroma : 0);
    }
    // I420: the bytes the three planes take.
    std::size_t planarSize() const { return planeOffset(2) + planeOffset(2) - planeOffset(1); }

    // Whether the sides are positive and the pixels hold every row at its stride.
    bool wellFormed() const {
        if (format == PixelFormat::i420) {
            return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && stride >= width &&
                   stride % 2 == 0 && pixels().size() >= planarSize();
        }
        if (width <= 0 || height <= 0 || stride < width * 4) return false;
        const auto needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) +
                            static_cast<std::size_t>(width) * 4;
        return pixels().size() >= needed;
    }
};

}  // namespace rh
