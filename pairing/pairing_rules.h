#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "pairing/negotiated_stream.h"

namespace rh::PairingRules {

// Takes the negotiation members of the relay's "accepted" message ("frameAck", "streamQuality",
// "videoCodec", "videoWindow"; all others are the caller's) and answers the stream they settle.
// Throws HostError on the first unacceptable member.
NegotiatedStream negotiateStream(const nlohmann::json& accepted);

// What an "authenticate" message means for the pairing of `offer` challenged with `nonce`.
enum class ProofCheck {
    ignored,   // the message names another offer
    refused,   // missing or foreign nonce, no usable verifier, or a proof that does not verify
    accepted,  // the controller proved the password for this pairing's nonce
};
// `verifier` is the stored one, empty when no password is set.
ProofCheck checkProof(const nlohmann::json& authenticate, const std::string& offer, const std::string& nonce,
                      std::span<const std::uint8_t> verifier);

}  // namespace rh::PairingRules
