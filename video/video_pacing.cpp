#include "video/video_pacing.h"

#include <cmath>

namespace rh {

bool VideoPacing::take(double at, bool hasPixel, FrameCredit& credit) {
    // -0.0 >= 0 holds, so negative zero counts as 0.
    if (stopped || !hasPixel || !std::isfinite(at) || !(at >= 0)) return false;
    if (lastEncodedAt && at - *lastEncodedAt < interval) return false;
    if (!credit.takeOne()) return false;
    lastEncodedAt = at;
    return true;
}

}  // namespace rh
