#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"

namespace rh {

// Encodes captured pictures as JPEG files.
class JpegEncoder {
public:
    virtual ~JpegEncoder() = default;
    // `picture` (BGRX) as one complete JPEG file at `quality`, 1 (smallest) to 100 (best). Nothing
    // when the picture cannot be encoded. Safe from any thread.
    virtual std::optional<std::vector<std::uint8_t>> encode(const PixelBuffer& picture, int quality) = 0;
};

}  // namespace rh
