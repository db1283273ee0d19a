/*
 * Checks the picture, compresses it with a TurboJPEG handle made for the call and copies the
 * result into a vector; the two deleters release handle and library buffer on every return path.
 */
#include "platform/linux/codec/jpeg.h"

#include <turbojpeg.h>

#include <cstddef>
#include <memory>

namespace rh {
namespace {

struct CompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Compressor = std::unique_ptr<void, CompressorDeleter>;

struct JpegBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using JpegBuffer = std::unique_ptr<unsigned char, JpegBufferDeleter>;

}  // namespace

std::optional<std::vector<std::uint8_t>> TurboJpegEncoder::encode(const PixelBuffer& picture, int quality) {
    if (picture.format != PixelFormat::bgrx || !picture.wellFormed() || quality < 1 || quality > 100) {
        return std::nullopt;
    }
    Compressor compressor(tjInitCompress());
    if (!compressor) return std::nullopt;
    // Starting from null, without TJFLAG_NOREALLOC, lets TurboJPEG allocate the buffer itself, so
    // tjFree must release it, not delete.
    unsigned char* output = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(compressor.get(), picture.pixels().data(), picture.width, picture.stride,
                                   picture.height, TJPF_BGRX, &output, &size, TJSAMP_420, quality, 0);
    // TurboJPEG may have allocated the output even when it reports a failure.
    JpegBuffer owned(output);
    if (status != 0 || !owned || size == 0) return std::nullopt;
    // Copied because a vector cannot adopt memory from TurboJPEG's allocator.
    return std::vector<std::uint8_t>(owned.get(), owned.get() + size);
}

}  // namespace rh
