#include "pairing/authenticator.h"

#include <algorithm>

#include "identity/security_tools.h"

namespace rh {

bool Authenticator::fresh(const std::string& nonce) const {
    return std::find(seen_.begin(), seen_.end(), nonce) == seen_.end();
}

void Authenticator::spend(const std::string& nonce) {
    seen_.push_back(nonce);
    if (seen_.size() > rememberedNonces) seen_.pop_front();
}

Pairing::ProofCheck Authenticator::check(const Pairing& pairing, const nlohmann::json& authenticate,
                                         const std::optional<Credentials>& credentials) const {
    std::optional<Bytes> verifier;
    if (credentials && credentials->verifier) verifier = SecurityTools::bytes(*credentials->verifier, 32);
    return pairing.checkProof(authenticate, verifier);
}

}  // namespace rh
