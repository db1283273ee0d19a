/*
 * Keeps the replay guard and the count of failed proofs, and carries both across restarts through
 * the state file. The constructor loads the file, and each proof that is not ignored changes the
 * state and writes the file again. Nonces that were merely challenged stay in a separate window
 * that is never saved. The delay before a challenge is computed from the failure count alone, and
 * waiting it out is left to the caller.
 */
#include "pairing/authenticator.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "identity/security_tools.h"

namespace rh {
namespace {

// The state file's contents, or nothing when they are not what save() writes.
struct Stored {
    int failures = 0;
    std::deque<std::string> nonces;
};

std::optional<Stored> parse(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next check.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto failures = json.find("failedProofs");
    const auto nonces = json.find("nonces");
    if (failures == json.end() || !failures->is_number_unsigned() || nonces == json.end() || !nonces->is_array() ||
        nonces->size() > Authenticator::storedNonces) {
        return std::nullopt;
    }
    Stored stored;
    // Capped before narrowing, so a stored 5,000,000,000 becomes 1,000,000 instead of overflowing
    // the int.
    stored.failures = static_cast<int>(std::min<std::uint64_t>(failures->get<std::uint64_t>(), 1'000'000));
    for (const auto& nonce : *nonces) {
        // One nonce that does not decode as 32 bytes rejects the whole file, the failure count
        // included.
        if (!nonce.is_string() || !SecurityTools::bytes(nonce.get_ref<const std::string&>(), 32)) return std::nullopt;
        stored.nonces.push_back(nonce.get<std::string>());
    }
    return stored;
}

}  // namespace

Authenticator::Authenticator(StateFile& state) : state_(state) {
    const auto text = state_.read();
    const auto stored = text ? parse(*text) : std::nullopt;
    if (!stored) {
        // Missing or damaged: an empty state, written at once so that a damaged file goes.
        if (text) save();
        return;
    }
    failures_ = stored->failures;
    // Added oldest first, as saved, so later additions still push out the oldest.
    for (const auto& nonce : stored->nonces) spent_.add(nonce);
}

bool Authenticator::NonceWindow::add(const std::string& nonce) {
    // A repeated nonce keeps its old place in the order; it does not become the newest.
    if (!lookup_.insert(nonce).second) return false;
    order_.push_back(nonce);
    if (order_.size() > limit_) {
        // The set entry goes first, because the lookup needs the string that pop_front destroys.
        lookup_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

bool Authenticator::fresh(const std::string& nonce) const {
    return !challenged_.contains(nonce) && !spent_.contains(nonce);
}

void Authenticator::challenged(const std::string& nonce) {
    challenged_.add(nonce);
}

void Authenticator::spend(const std::string& nonce) {
    spent_.add(nonce);
}

PairingRules::ProofCheck Authenticator::verify(const std::string& offer, const std::string& nonce,
                                               const protocol::AuthenticateMessage& authenticate,
                                               const std::optional<Credentials>& credentials) {
    // The decoded copy is wiped as it goes.
    std::optional<SecretBytes> verifier;
    if (credentials && credentials->verifier) verifier = SecurityTools::secretBytes(*credentials->verifier, 32);
    using PairingRules::ProofCheck;
    const auto check = PairingRules::checkProof(authenticate, offer, nonce, verifier ? *verifier : SecretBytes());
    // An ignored message returns before any change, so it neither spends the nonce nor writes the
    // file.
    if (check == ProofCheck::ignored) return check;
    spend(nonce);
    if (check == ProofCheck::refused) ++failures_;
    else failures_ = 0;
    save();
    return check;
}

double Authenticator::challengeDelay() const {
    if (failures_ < freeFailures) return 0;
    // The exponent stops at 5: 5 failures give 2^0 = 1 s, 8 give 8 s, and 10 or more give 32 s,
    // which the next line cuts to 30 s.
    const int doublings = std::min(failures_ - freeFailures, 5);
    return std::min(longestDelay, std::ldexp(1.0, doublings));
}

void Authenticator::save() {
    nlohmann::json nonces = nlohmann::json::array();
    for (const auto& nonce : spent_.order()) nonces.push_back(nonce);
    // The member names and types must match what parse() accepts, or the next start discards the
    // state. The count is never negative, so it reads back as an unsigned number.
    state_.write(nlohmann::json{{"failedProofs", failures_}, {"nonces", nonces}}.dump());
}

}  // namespace rh
