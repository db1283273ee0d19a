#include "pairing/pairing_rules.h"

#include "identity/security_tools.h"

namespace rh::PairingRules {

// A proof names its offer: one that names another offer was meant for a pairing that is over (or
// never ours). The name is the protocol's only link between a message and its pairing.
ProofCheck checkProof(const protocol::AuthenticateMessage& authenticate, const std::string& offer,
                      const std::string& nonce, std::span<const std::uint8_t> verifier) {
    if (authenticate.offer != offer) return ProofCheck::ignored;
    if (!authenticate.proof || authenticate.nonce != nonce || verifier.empty() ||
        !SecurityTools::validProof(*authenticate.proof, nonce, verifier)) {
        return ProofCheck::refused;
    }
    return ProofCheck::accepted;
}

}  // namespace rh::PairingRules
