/*
 * Turns a stream's figures into the JSON message that reports them for its offer.
 */
#include "pairing/stream_stats.h"

#include <cmath>

#include "protocol/wire.h"

namespace rh {

nlohmann::json streamStatsMessage(const StreamStats& stats, const std::string& offer) {
    nlohmann::json message{{wire::member::type, wire::type::streamStats}, {wire::member::offer, offer}};
    // At 0 the member is left out; 12.6 goes out as 13.
    if (stats.roundTripMs > 0) message[wire::member::rttMs] = std::llround(stats.roundTripMs);
    return message;
}

}  // namespace rh
