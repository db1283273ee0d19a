#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace rh {

// What a stream tells its controller about itself, for the person to read.
struct StreamStats {
    // Seconds from handing a frame to the relay to its acknowledgement, smoothed: the network both
    // ways, the queues on the way and the controller's decode.
    std::optional<double> roundTrip;

    bool operator==(const StreamStats&) const = default;
};

// The "stream-stats" message of pairing `offer`: `rttMs` in whole milliseconds when known.
nlohmann::json streamStatsMessage(const StreamStats& stats, const std::string& offer);

// Round trips of one stream's frames from the times they were sent and acknowledged, and when the
// controller should hear of them. A plain value; times in seconds from one clock.
class RoundTripMeter {
public:
    // How often the controller hears of the figures at most.
    static constexpr double reportInterval = 1.0;

    // Frame `sequence` went to the relay at `at`.
    void sent(std::uint64_t sequence, double at);
    // The controller acknowledged frame `sequence` (and with it every earlier one) at `at`. A
    // number not waiting (repeated, never sent, forgotten) changes nothing.
    void acknowledged(std::uint64_t sequence, double at);

    StreamStats stats() const { return {smoothed_}; }
    // Whether to tell the controller at `now`: a round trip was measured since it was last told,
    // and it was told at least reportInterval ago. Answering true counts as telling.
    bool reportDue(double now);

private:
    struct Sent {
        std::uint64_t sequence;
        double at;
    };
    // More than any window of unacknowledged frames; older entries are dropped.
    static constexpr std::size_t kept = 64;

    std::deque<Sent> waiting_;
    std::optional<double> smoothed_;
    bool fresh_ = false;
    std::optional<double> reportedAt_;
};

}  // namespace rh
