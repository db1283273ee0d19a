/*
 * Takes a controller from its offer to a checked password proof, on the host's side. An offer that
 * passes the checks becomes the one current pairing, gets a challenge with the stored salt, and
 * starts a 45 second deadline. The authenticate message is then checked against that pairing: a
 * valid proof goes on to approval or local confirmation, a wrong one ends the pairing. Messages
 * that arrive out of order or malformed are dropped without an answer.
 */
#include <algorithm>

#include "host/remote_host.h"
#include "relay/relay_messages.h"

namespace rh {
namespace {

// Nonces remembered against replay, across pairings, reconnects and password changes.
constexpr std::size_t replayGuardSize = 256;

}  // namespace

void RemoteHost::handleOffer(const nlohmann::json& message) {
    if (!relay_.registered || pairing_.pairing) return;
    const auto offer = stringMember(message, "offer");
    if (!offer || !SecurityTools::bytes(*offer, 16)) return;
    const auto nonce = stringMember(message, "nonce");
    if (!nonce || !SecurityTools::bytes(*nonce, 32)) return;
    auto& seen = pairing_.seenNonces;
    if (std::find(seen.begin(), seen.end(), *nonce) != seen.end()) return;
    if (!service_.credentials || !service_.credentials->salt) return;

    // Recorded only once every check has passed, so a dropped offer uses up no place. The 257th
    // nonce pushes out the oldest.
    seen.push_back(*nonce);
    if (seen.size() > replayGuardSize) seen.pop_front();
    Pairing pairing;
    pairing.offer = *offer;
    pairing.nonce = *nonce;
    pairing_.pairing = pairing;
    send({{"type", "challenge"},
          {"offer", *offer},
          {"salt", *service_.credentials->salt},
          {"iterations", SecurityTools::pbkdf2Iterations}});
    pairDeadline(*offer, 45);
    setState("验证连接", "控制端正在验证密码。尚未共享屏幕。");
}

void RemoteHost::handleAuthenticate(const nlohmann::json& message) {
    if (!pairing_.pairing) return;
    std::optional<Bytes> verifier;
    if (service_.credentials && service_.credentials->verifier) {
        verifier = SecurityTools::bytes(*service_.credentials->verifier, 32);
    }
    // The proof is checked on a copy, written back only when accepted, so an ignored message
    // leaves the current pairing as it was.
    Pairing pairing = *pairing_.pairing;
    switch (pairing.checkProof(message, verifier)) {
        case Pairing::ProofCheck::ignored:
            return;
        case Pairing::ProofCheck::accepted:
            pairing.authenticated = true;
            pairing_.pairing = pairing;
            if (window_.unattended) approve(pairing.offer);
            else confirm(pairing.offer);
            return;
        case Pairing::ProofCheck::refused:
            // The controller is told; the nonce stays spent.
            send({{"type", "consent"}, {"offer", pairing.offer}, {"allow", false}, {"control", false}});
            endPairing(false);
            return;
    }
}

void RemoteHost::pairDeadline(const std::string& offer, double seconds) {
    pairing_.pairingTimer.reset();
    // The generation and the offer are captured so that a timer firing late, after a restart or
    // for an earlier pairing, finds a mismatch and does nothing. The weak pointer keeps the timer
    // from prolonging the host's life.
    const std::int64_t epoch = service_.generation;
    pairing_.pairingTimer = platform_.loop.schedule(seconds, false, [weak = weak_from_this(), epoch, offer] {
        auto self = weak.lock();
        if (!self || self->service_.generation != epoch || !self->currentOffer(offer)) return;
        self->endPairing(true);
        self->setState("在线等待", "本次密码验证或本机确认已超时。服务仍在线，可重新连接。");
    });
}

}  // namespace rh
