#pragma once

#include <optional>

#include "video/frame_credit.h"

namespace rh {

// Spaces video encodes by at least `interval` seconds of uptime and takes one credit per encode.
// A plain value, used only on the capture queue.
struct VideoPacing {
    double interval;
    std::optional<double> lastEncodedAt;
    bool stopped = false;

    // `spacing`: seconds between encodes, the quality's video pacing interval.
    explicit VideoPacing(double spacing) : interval(spacing) {}

    // Whether to encode a picture now, at uptime `at`. A yes has taken one credit and recorded
    // `at`; a no changes nothing. No while stopped, without a picture, for a time that is not a
    // finite number at least 0, sooner than `interval` after the last encode, or without credit.
    bool take(double at, bool hasPixel, FrameCredit& credit);
    // Whether the interval allows an encode at `at`, credits aside: what take() would check
    // before it takes a credit.
    bool due(double at) const;
};

}  // namespace rh
