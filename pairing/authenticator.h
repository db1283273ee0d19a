#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "identity/credentials.h"
#include "pairing/pairing.h"

namespace rh {

// Decides which controllers may try the password and whether they proved it. Lives as long as
// the program, across connections and pairings: the replay guard remembers the nonces of the last
// 256 offers that got a challenge, so a recorded offer is never answered twice.
class Authenticator {
public:
    static constexpr std::size_t rememberedNonces = 256;

    // Whether an offer with `nonce` may get a challenge: the nonce was never answered.
    bool fresh(const std::string& nonce) const;
    // The offer with `nonce` gets its challenge: the nonce is spent for good.
    void spend(const std::string& nonce);
    // What an "authenticate" message proves for `pairing`, against the stored verifier.
    Pairing::ProofCheck check(const Pairing& pairing, const nlohmann::json& authenticate,
                              const std::optional<Credentials>& credentials) const;

private:
    std::deque<std::string> seen_;
};

}  // namespace rh
