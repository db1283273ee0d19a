#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/inbound.h"

namespace rh::PairingRules {

// What an "authenticate" message means for the pairing of `offer` challenged with `nonce`.
enum class ProofCheck {
    ignored,   // the message names another offer
    refused,   // missing or foreign nonce, no usable verifier, or a proof that does not verify
    accepted,  // the controller proved the password for this pairing's nonce
};
// `verifier` is the stored one, empty when no password is set.
ProofCheck checkProof(const protocol::AuthenticateMessage& authenticate, const std::string& offer,
                      const std::string& nonce, std::span<const std::uint8_t> verifier);

}  // namespace rh::PairingRules
