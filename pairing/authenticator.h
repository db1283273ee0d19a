#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "identity/credentials.h"
#include "pairing/pairing_rules.h"
#include "platform/state_file.h"
#include "protocol/inbound.h"

namespace rh {

// Decides which controllers may try the password and whether they proved it. Lives as long as
// the program, across connections and pairings.
//
// - The replay guard: a nonce is refused once its offer got a challenge. The nonces whose
//   "authenticate" arrived (with a proof, right or wrong) are spent: the newest 4096 of them are
//   kept in the state file, across restarts, so a recorded offer and its proof are never
//   answered again unless 4096 newer proofs came since. The nonces that got a challenge but no
//   "authenticate" carry no proof; they are refused for the rest of the run, the newest 4096 of
//   them, and kept in memory only: anyone can send offers, and none of them writes the file.
// - Guessing is made slow: after 5 failed proofs in a row, the challenge of each further offer
//   waits 1 s, doubling with every further failure up to 30 s; a valid proof starts over. The
//   count survives a restart too.
//
// A state file that cannot be read as written counts as empty and is replaced.
class Authenticator {
public:
    // Nonces that got a challenge and no proof, kept in memory.
    static constexpr std::size_t challengedNonces = 4096;
    // Nonces spent by a proof, kept in the state file.
    static constexpr std::size_t storedNonces = 4096;
    static constexpr int freeFailures = 5;
    static constexpr double longestDelay = 30;

    explicit Authenticator(StateFile& state);

    // Whether an offer with `nonce` may get a challenge: no kept nonce is the same.
    bool fresh(const std::string& nonce) const;
    // The offer with `nonce` gets its challenge: refused from now on, in memory only.
    void challenged(const std::string& nonce);
    // What an "authenticate" message proves for the pairing of `offer` challenged with `nonce`,
    // against the stored verifier. Unless the message is ignored, the nonce is spent and stored.
    // A refused proof counts as a failure, an accepted one clears the count.
    PairingRules::ProofCheck verify(const std::string& offer, const std::string& nonce,
                                    const protocol::AuthenticateMessage& authenticate,
                                    const std::optional<Credentials>& credentials);

    // Failed proofs since the last valid one.
    int failedProofs() const { return failures_; }
    // How long the next challenge waits, in seconds.
    double challengeDelay() const;

private:
    // Nonces in the order they came, newest last, with a set beside them to look them up; the
    // oldest goes when there are more than `limit`.
    class NonceWindow {
    public:
        explicit NonceWindow(std::size_t limit) : limit_(limit) {}
        bool contains(const std::string& nonce) const { return lookup_.contains(nonce); }
        // False when the nonce was kept already.
        bool add(const std::string& nonce);
        const std::deque<std::string>& order() const { return order_; }

    private:
        std::size_t limit_;
        std::deque<std::string> order_;
        std::set<std::string> lookup_;  // ordered: no input can make its lookups slow
    };

    void spend(const std::string& nonce);
    void save();

    StateFile& state_;
    NonceWindow challenged_{challengedNonces};
    NonceWindow spent_{storedNonces};  // what the file keeps
    int failures_ = 0;
};

}  // namespace rh
