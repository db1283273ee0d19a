#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video/stream_quality.h"

namespace rh {

// The one controller pairing. A plain value: handlers copy it, change it and write it back whole.
struct Pairing {
    struct PendingVideo {
        std::uint64_t sequence = 0;
        double sentAt = 0;
        bool operator==(const PendingVideo&) const = default;
    };

    std::string offer;   // 32 lowercase hex digits
    std::string nonce;   // 64 lowercase hex digits
    bool authenticated = false;
    bool consentSent = false;
    bool control = false;
    // Stream fields, set by the relay's acceptance and by frame delivery.
    bool frameAck = false;
    bool video = false;
    StreamQuality quality = StreamQuality::hd;
    bool videoConfigured = false;
    std::uint64_t frameSequence = 0;
    std::optional<std::uint64_t> pendingFrame;
    std::vector<PendingVideo> videoPending;

    bool operator==(const Pairing&) const = default;
};

}  // namespace rh
