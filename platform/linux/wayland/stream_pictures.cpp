/*
 * Blends a stream's pointer into BGRX pixels and turns frames into planar pictures. The planar
 * path converts the bare frame first, then patches the pointer's rectangle by blending over a
 * small copy and converting that again, so the source pixels are only read.
 */
#include "platform/linux/wayland/stream_pictures.h"

#include <algorithm>
#include <cstddef>

#include "platform/linux/picture/pictures.h"

namespace rh {

void drawStreamCursor(const StreamCursor& cursor, int x, int y, PixelBuffer& picture) {
    const int left = x - cursor.hotX;
    const int top = y - cursor.hotY;
    // Starting at -top skips the rows above the picture: with y = 3 and hotY = 10, top is -7 and
    // drawing begins at cursor row 7.
    for (int row = std::max(0, -top); row < cursor.height && top + row < picture.height; ++row) {
        std::uint8_t* line = picture.bytes.data() + static_cast<std::ptrdiff_t>(top + row) * picture.stride;
        const std::uint8_t* from = cursor.bgra.data() + static_cast<std::ptrdiff_t>(row) * cursor.width * 4;
        for (int column = std::max(0, -left); column < cursor.width && left + column < picture.width;
             ++column) {
            const std::uint8_t* source = from + column * 4;
            const std::uint32_t alpha = source[3];
            if (alpha == 0) continue;
            std::uint8_t* pixel = line + static_cast<std::ptrdiff_t>(left + column) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                // The source is already multiplied by its alpha, so only the picture is weighted;
                // 127 rounds to nearest. Source 64 with alpha 128 over 200 gives 64 + 100 = 164.
                const std::uint32_t blended = source[channel] + (pixel[channel] * (255 - alpha) + 127) / 255;
                pixel[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(blended, 255));
            }
        }
    }
}

void planarFrame(const std::uint8_t* pixels, int stride, int width, int height, const StreamCursor* cursor,
                 PixelBuffer& target) {
    makePlanar(target, width, height);
    convertPart(pixels, stride, target, {0, 0, width, height});
    if (cursor == nullptr) return;
    // The pointer's rectangle on the picture, widened to even corners: each chroma sample there
    // comes from the same four pixels as in a whole conversion.
    const int left = std::max(0, (cursor->x - cursor->hotX) & ~1);
    const int top = std::max(0, (cursor->y - cursor->hotY) & ~1);
    // Rounds up, so a pointer spanning columns 13 to 37 (end excluded) yields 12 to 38; clipping
    // to the width keeps the edge even because the width is.
    const int right = std::min(width, (cursor->x - cursor->hotX + cursor->width + 1) & ~1);
    const int bottom = std::min(height, (cursor->y - cursor->hotY + cursor->height + 1) & ~1);
    if (left >= right || top >= bottom) return;
    PixelBuffer under;
    under.width = right - left;
    under.height = bottom - top;
    under.stride = under.width * 4;
    under.bytes.resize(static_cast<std::size_t>(under.stride) * static_cast<std::size_t>(under.height));
    for (int row = 0; row < under.height; ++row) {
        std::copy_n(pixels + static_cast<std::ptrdiff_t>(top + row) * stride + static_cast<std::ptrdiff_t>(left) * 4,
                    under.stride, under.bytes.data() + static_cast<std::ptrdiff_t>(row) * under.stride);
    }
    // Subtracting the corner moves the hot spot into the copy's own coordinates.
    drawStreamCursor(*cursor, cursor->x - left, cursor->y - top, under);
    convertPart(under.bytes.data(), under.stride, target, {left, top, under.width, under.height});
}

}  // namespace rh
