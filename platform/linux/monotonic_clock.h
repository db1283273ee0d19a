#pragma once

namespace rh {

// Seconds of monotonic system uptime (CLOCK_MONOTONIC).
double monotonicUptime();

}  // namespace rh
