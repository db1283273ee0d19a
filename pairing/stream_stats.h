#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "video/rate_adaptation.h"

namespace rh {

// The "stream-stats" message of pairing `offer`: the acknowledgements' smoothed round trip as
// `rttMs`, in whole milliseconds, once one was measured.
nlohmann::json streamStatsMessage(const StreamStats& stats, const std::string& offer);

}  // namespace rh
