#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/security_tools.h"
#include "protocol/inbound.h"
#include "video/stream_quality.h"

namespace rh {

// The one controller pairing. A plain value: handlers copy it, change it and write it back whole.
struct Pairing {
    struct PendingVideo {
        std::uint64_t sequence = 0;
        double sentAt = 0;
        bool operator==(const PendingVideo&) const = default;
    };

    std::string offer;  // 32 lowercase hex digits
    std::string nonce;  // 64 lowercase hex digits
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

    // Writes `frameAck`, `video` and `quality` together, from the terms the relay accepted.
    void configureStream(const protocol::StreamTerms& terms);

    // Video mode: the controller has handled frame `sequence` of pairing `offer`, and with it
    // every older pending frame. Removes them and answers how many were removed; 0 for another
    // offer, a number not pending, or a pairing without video acknowledgements.
    std::size_t acknowledgeVideo(const std::string& offer, std::uint64_t sequence);

    // What an "authenticate" message means for this pairing.
    enum class ProofCheck {
        ignored,   // already authenticated, or the message names another offer
        refused,   // missing or foreign nonce, no usable verifier, or a proof that does not verify
        accepted,  // the controller proved the password for this pairing's nonce
    };
    // `verifier` is the stored one, empty when no password is set.
    ProofCheck checkProof(const protocol::AuthenticateMessage& authenticate,
                          std::span<const std::uint8_t> verifier) const;

    // Image mode with acknowledgements: the controller has handled picture `sequence` of pairing
    // `offer`. Clears the pending picture and answers true only when it is that one.
    bool acknowledgeImage(const std::string& offer, std::uint64_t sequence);

    bool operator==(const Pairing&) const = default;
};

}  // namespace rh
