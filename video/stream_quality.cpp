#include "video/stream_quality.h"

#include <algorithm>

namespace rh {

std::string_view rawValue(StreamQuality quality) {
    return quality == StreamQuality::smooth ? wire::qualitySmooth : wire::qualityHd;
}

std::optional<StreamQuality> streamQuality(std::string_view raw) {
    if (raw == wire::qualityHd) return StreamQuality::hd;
    if (raw == wire::qualitySmooth) return StreamQuality::smooth;
    return std::nullopt;
}

namespace {

// Truncates toward zero, then never below 2 and otherwise even. |value| never exceeds the
// display side it came from, so the conversion back to int cannot overflow.
int evenSide(double value) {
    const int side = static_cast<int>(value);
    if (side < 2) return 2;
    return side - side % 2;
}

}  // namespace

PictureSize dimensions(StreamQuality quality, int width, int height) {
    const double limit = settings(quality).longestSide;
    int reference = 1;
    if (width > 0) {
        reference = std::max(width, height);
    } else if (height > 0) {
        reference = height;
    }
    const double scale = std::min(limit / reference, 1.0);
    return {evenSide(scale * width), evenSide(scale * height)};
}

const StreamSettings& settings(StreamQuality quality) {
    static constexpr StreamSettings hd{1920, 1.0 / 15, 1.0 / 15, 1500000, 15, 150};
    static constexpr StreamSettings smooth{1280, 1.0 / 20, 0.05, 600000, 20, 200};
    return quality == StreamQuality::smooth ? smooth : hd;
}

}  // namespace rh
