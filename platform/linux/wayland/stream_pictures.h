#pragma once

#include <cstdint>

#include "platform/linux/wayland/pipewire_frames.h"
#include "platform/pixel_buffer.h"

namespace rh {

// Draws a premultiplied BGRA cursor over a BGRX picture, its hot spot at (x, y).
void drawStreamCursor(const StreamCursor& cursor, int x, int y, PixelBuffer& picture);

// Makes `target` the I420 picture of a stream's BGRX frame (even sides, rows `stride` bytes
// apart) with `cursor`, if any, drawn at its place: the planes drawStreamCursor and a whole
// conversion would give, without a copy of the frame (the pointer is drawn over a copy of the
// pixels under it only).
void planarFrame(const std::uint8_t* pixels, int stride, int width, int height, const StreamCursor* cursor,
                 PixelBuffer& target);

}  // namespace rh
