/*
 * Joins whole seconds and nanoseconds: 5 s and 250,000,000 ns give 5.25.
 */
#include "platform/linux/monotonic_clock.h"

#include <time.h>

namespace rh {

double monotonicUptime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace rh
