#include "pairing/stream_stats.h"

#include <algorithm>
#include <cmath>

#include "protocol/wire.h"

namespace rh {

nlohmann::json streamStatsMessage(const StreamStats& stats, const std::string& offer) {
    nlohmann::json message{{wire::member::type, wire::type::streamStats}, {wire::member::offer, offer}};
    if (stats.roundTrip) message[wire::member::rttMs] = std::llround(*stats.roundTrip * 1000);
    return message;
}

void RoundTripMeter::sent(std::uint64_t sequence, double at) {
    waiting_.push_back({sequence, at});
    if (waiting_.size() > kept) waiting_.pop_front();
}

void RoundTripMeter::acknowledged(std::uint64_t sequence, double at) {
    const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const Sent& entry) { return entry.sequence == sequence; });
    if (found == waiting_.end()) return;
    const double sample = std::max(0.0, at - found->at);
    waiting_.erase(waiting_.begin(), found + 1);
    // As TCP smooths its round trip: one eighth of each new sample, so that one slow frame moves
    // the figure a little and a lasting change within about a second.
    smoothed_ = smoothed_ ? *smoothed_ + (sample - *smoothed_) / 8 : sample;
    fresh_ = true;
}

bool RoundTripMeter::reportDue(double now) {
    if (!fresh_ || (reportedAt_ && now - *reportedAt_ < reportInterval)) return false;
    fresh_ = false;
    reportedAt_ = now;
    return true;
}

}  // namespace rh
