#include "video/video_pacing.h"

#include <cmath>

namespace rh {

bool VideoPacing::take(double at, bool hasPixel, FrameCredit& credit) {
    if (!hasPixel || !due(at)) return false;
    if (!credit.takeOne()) return false;
    lastEncodedAt = at;
    return true;
}

bool VideoPacing::due(double at) const {
    // -0.0 >= 0 holds, so negative zero counts as 0.
    if (stopped || !std::isfinite(at) || !(at >= 0)) return false;
    return !lastEncodedAt || at - *lastEncodedAt >= interval;
}

}  // namespace rh
