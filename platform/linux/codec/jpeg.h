#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/jpeg_encoder.h"

namespace rh {

// JPEG files from BGRX pictures with libjpeg-turbo, 4:2:0 chroma. Each call uses a compressor of
// its own, so any number of threads may encode at once.
class TurboJpegEncoder final : public JpegEncoder {
public:
    std::optional<std::vector<std::uint8_t>> encode(const PixelBuffer& picture, int quality) override;
};

}  // namespace rh
