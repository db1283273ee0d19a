#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "identity/credentials.h"
#include "pairing/pairing.h"
#include "platform/state_file.h"

namespace rh {

// Decides which controllers may try the password and whether they proved it. Lives as long as
// the program, across connections and pairings.
//
// - The replay guard: the nonces of the last 256 offers that got a challenge in this run are
//   refused, and so are the last 4096 nonces of earlier runs, kept in the state file: a recorded
//   offer and its proof are never answered again, not even after a restart.
// - Guessing is made slow: after 5 failed proofs in a row, the challenge of each further offer
//   waits 1 s, doubling with every further failure up to 30 s; a valid proof starts over. The
//   count survives a restart too.
//
// A state file that cannot be read as written counts as empty and is replaced.
class Authenticator {
public:
    static constexpr std::size_t rememberedNonces = 256;
    static constexpr std::size_t storedNonces = 4096;
    static constexpr int freeFailures = 5;
    static constexpr double longestDelay = 30;

    explicit Authenticator(StateFile& state);

    // Whether an offer with `nonce` may get a challenge: the nonce was never answered.
    bool fresh(const std::string& nonce) const;
    // The offer with `nonce` gets its challenge: the nonce is spent for good.
    void spend(const std::string& nonce);
    // What an "authenticate" message proves for `pairing`, against the stored verifier. A refused
    // proof counts as a failure, an accepted one clears the count.
    Pairing::ProofCheck verify(const Pairing& pairing, const nlohmann::json& authenticate,
                               const std::optional<Credentials>& credentials);

    // Failed proofs since the last valid one.
    int failedProofs() const { return failures_; }
    // How long the next challenge waits, in seconds.
    double challengeDelay() const;

private:
    void save();

    StateFile& state_;
    std::deque<std::string> seen_;         // this run, newest last
    std::set<std::string> earlierRuns_;    // nonces kept from before this run
    std::deque<std::string> stored_;       // what the file keeps, newest last
    int failures_ = 0;
};

}  // namespace rh
