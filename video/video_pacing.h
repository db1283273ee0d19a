#pragma once

#include <optional>

#include "video/frame_credit.h"

namespace rh {

// Spaces video encodes by at least `interval` seconds of uptime and takes one credit per encode.
// A plain value, used only on the capture queue.
struct VideoPacing {
    double interval;
    std::optional<double> lastEncodedAt;

    // `spacing`: seconds between encodes, the quality's video pacing interval.
    explicit VideoPacing(double spacing) : interval(spacing) {}

    // Whether to encode a picture now, at uptime `at`. A yes has taken one credit and recorded
    // `at`; a no changes nothing. No without a picture, for a time that is not a finite number at
    // least 0, sooner than `interval` after the last encode, or without credit.
    bool take(double at, bool hasPixel, FrameCredit& credit);
    // Whether the interval allows an encode at `at`, credits aside: what take() would check
    // before it takes a credit.
    bool due(double at) const;
};

// Brings the pacing's slots into phase with a screen that changes at about the pacing rate.
// Encodes are at least one interval apart, so when each change comes a little before the slot
// that may take it, every picture waits for most of that time, change after change, however fast
// the encoder: the lag a pairing starts with (or a late timer adds) stays. When the last few
// encodes at a slot each took a change that had waited long for it, and nothing newer came
// meanwhile, one slot is let pass: the next change is encoded as it comes, which puts the slots
// just after the changes. A change that no other follows is taken a quarter of an interval after
// the screen's rhythm would have brought the next one. A plain value, used only on the capture queue.
struct PacingPhase {
    // Encodes at a slot in a row that took a change older than `longWait` of an interval.
    static constexpr int laggingToLetPass = 3;
    static constexpr double longWait = 1.0 / 8;

    double interval;
    std::optional<double> waitingSince;  // the first change not yet taken
    bool changedAgain = false;           // since then
    int lagging = 0;
    std::optional<double> passedUntil;  // a slot let pass: the latest time to take the change

    explicit PacingPhase(double spacing) : interval(spacing) {}

    // The screen changed at uptime `at`.
    void changed(double at);
    // At a slot that the pacing timer brought, at `at`: the time until which to let it pass, if
    // it should; nothing to take the picture now.
    std::optional<double> letPass(double at);
    // A picture was taken at `at`; `atSlot`: a new picture, taken at a slot the pacing timer brought.
    void taken(double at, bool atSlot);
};

}  // namespace rh
