/*
 * Prepares pictures for use as BGRX or I420, whole or one part at a time, and recycles their
 * buffers. The part functions write straight into the target's bytes, so its size, stride and
 * storage must be set up first, by scalePicture or makePlanar. PicturePool hands out shared
 * pointers whose deleter brings the picture back to the pool.
 */
#include "platform/linux/picture/pictures.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

namespace rh {

// The caller sets the target's width and height beforehand; format, stride and storage follow from
// them here.
void scalePicture(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& target) {
    target.format = PixelFormat::bgrx;
    target.stride = target.width * 4;
    target.bytes.resize(static_cast<std::size_t>(target.stride) * static_cast<std::size_t>(target.height));
    scalePart(pixels, stride, width, height, target, {0, 0, target.width, target.height});
}

void scalePart(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& target,
               const PixelRect& part) {
    std::uint8_t* destination = target.bytes.data() + static_cast<std::ptrdiff_t>(part.y) * target.stride +
                                static_cast<std::ptrdiff_t>(part.x) * 4;
    // At equal sizes a plain copy of the part is enough, with source and target offsets alike.
    if (width == target.width && height == target.height) {
        libyuv::ARGBCopy(pixels + static_cast<std::ptrdiff_t>(part.y) * stride + static_cast<std::ptrdiff_t>(part.x) * 4,
                         stride, destination, target.stride, part.width, part.height);
    } else {
        // Takes the whole source and target, so the scale is that of the full picture, but writes
        // only the part.
        libyuv::ARGBScaleClip(pixels, stride, width, height, target.bytes.data(), target.stride, target.width,
                              target.height, part.x, part.y, part.width, part.height, libyuv::kFilterBox);
    }
}

void makePlanar(PixelBuffer& target, int width, int height) {
    target.format = PixelFormat::i420;
    target.width = width;
    target.height = height;
    target.stride = width;
    target.borrowed = {};
    target.owner.reset();
    target.bytes.resize(target.planarSize());
}

// Here `pixels` is the first pixel of the part, not of the picture. Chroma is halved both ways, so
// the part should start at even coordinates: x 16, y 32 lands at 8, 16 in the chroma planes.
void convertPart(const std::uint8_t* pixels, int stride, PixelBuffer& target, const PixelRect& part) {
    std::uint8_t* planes = target.bytes.data();
    const auto at = [&](int plane, int x, int y) {
        const int planeStride = plane == 0 ? target.stride : target.chromaStride();
        return planes + target.planeOffset(plane) + static_cast<std::ptrdiff_t>(y) * planeStride + x;
    };
    // PixelBuffer's B, G, R, X bytes are libyuv's "ARGB" (named as a little-endian word).
    libyuv::ARGBToI420(pixels, stride, at(0, part.x, part.y), target.stride, at(1, part.x / 2, part.y / 2),
                       target.chromaStride(), at(2, part.x / 2, part.y / 2), target.chromaStride(), part.width,
                       part.height);
}

// A recycled picture keeps its old bytes and format; only width and height are set anew.
std::shared_ptr<PixelBuffer> PicturePool::take(int width, int height) {
    std::unique_ptr<PixelBuffer> picture;
    {
        std::lock_guard guard(lock_);
        if (!free_.empty()) {
            picture = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!picture) picture = std::make_unique<PixelBuffer>();
    picture->width = width;
    picture->height = height;
    // The weak reference lets a picture outlive its pool: it then goes back to no list and is
    // simply deleted.
    return {picture.release(), [pool = weak_from_this()](PixelBuffer* returned) {
                std::unique_ptr<PixelBuffer> owned(returned);
                if (const auto self = pool.lock()) self->giveBack(std::move(owned));
            }};
}

void PicturePool::giveBack(std::unique_ptr<PixelBuffer> picture) {
    std::lock_guard guard(lock_);
    if (free_.size() < kept) free_.push_back(std::move(picture));
}

}  // namespace rh
