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
    if (!std::isfinite(at) || !(at >= 0)) return false;
    return !lastEncodedAt || at - *lastEncodedAt >= interval;
}

void PacingPhase::changed(double at) {
    if (!waitingSince) {
        waitingSince = at;
    } else {
        changedAgain = true;
    }
}

std::optional<double> PacingPhase::letPass(double at) {
    if (passedUntil) {
        if (at < *passedUntil) return passedUntil;
        return std::nullopt;
    }
    // A screen that changed again meanwhile changes faster than the pacing: its newest change is
    // fresh at every slot, and letting one pass would only lose a frame.
    if (lagging < laggingToLetPass || changedAgain || !waitingSince) return std::nullopt;
    const double until = *waitingSince + interval * 1.25;
    if (!(until > at)) return std::nullopt;
    passedUntil = until;
    return passedUntil;
}

void PacingPhase::taken(double at, bool atSlot) {
    const bool waitedLong =
        atSlot && waitingSince && !changedAgain && at - *waitingSince > interval * longWait;
    // After a slot let pass the phase is new: the count starts again.
    lagging = waitedLong && !passedUntil ? lagging + 1 : 0;
    passedUntil.reset();
    waitingSince.reset();
    changedAgain = false;
}

}  // namespace rh
