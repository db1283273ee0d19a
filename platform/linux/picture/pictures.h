#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pixel_buffer.h"

namespace rh {

// Scales (or copies, at the same size) a BGRX picture into `target`, whose width and height are
// already set; `target`'s stride and bytes are made to fit. Every capture back end delivers its
// pictures through this one function, so that they look the same whatever the window system.
void scalePicture(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& target);
// The same for `part` of `target` only, whose stride and bytes already fit: the pixels of `part`
// come out exactly as scalePicture makes them.
void scalePart(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& target,
               const PixelRect& part);

// Makes `target` an I420 picture of `width` x `height` (even), its planes sized but not filled.
void makePlanar(PixelBuffer& target, int width, int height);
// Converts `part` of a BGRX picture of the same size as `target` (an I420 picture) into `target`'s
// planes; `pixels` shows the part's top left pixel, its rows `stride` bytes apart. Every corner
// of `part` must be even: each chroma sample is then made from the same four pixels as when the
// whole picture is converted at once.
void convertPart(const std::uint8_t* pixels, int stride, PixelBuffer& target, const PixelRect& part);

// Pictures are shared with the encoder and the capture; a few come back here when their last
// owner lets go, whichever thread that is, so that a capture does not fault in a fresh buffer
// every time.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    static constexpr std::size_t kept = 4;

    // A picture of this size (its bytes not yet sized). The pool must be owned by a shared_ptr.
    std::shared_ptr<PixelBuffer> take(int width, int height);

private:
    void giveBack(std::unique_ptr<PixelBuffer> picture);

    std::mutex lock_;
    std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace rh
