#include "pairing/pairing.h"

#include <algorithm>

namespace rh {

void Pairing::configureStream(const protocol::StreamTerms& terms) {
    frameAck = terms.frameAck;
    video = terms.video;
    quality = terms.quality;
}

// Acknowledgements and proofs name their offer: one that names another offer was meant for a
// pairing that is over (or never ours) and changes nothing here. The name is the protocol's only
// link between a message and its pairing, so these comparisons stay.
std::size_t Pairing::acknowledgeVideo(const std::string& acknowledgedOffer, std::uint64_t sequence) {
    if (!video || !frameAck || acknowledgedOffer != offer) return 0;
    const auto found = std::find_if(videoPending.begin(), videoPending.end(),
                                    [&](const PendingVideo& entry) { return entry.sequence == sequence; });
    if (found == videoPending.end()) return 0;
    const auto released = static_cast<std::size_t>(found - videoPending.begin()) + 1;
    videoPending.erase(videoPending.begin(), found + 1);
    return released;
}

Pairing::ProofCheck Pairing::checkProof(const protocol::AuthenticateMessage& authenticate,
                                        std::span<const std::uint8_t> verifier) const {
    if (authenticated || authenticate.offer != offer) return ProofCheck::ignored;
    if (!authenticate.proof || authenticate.nonce != nonce || verifier.empty() ||
        !SecurityTools::validProof(*authenticate.proof, nonce, verifier)) {
        return ProofCheck::refused;
    }
    return ProofCheck::accepted;
}

bool Pairing::acknowledgeImage(const std::string& acknowledgedOffer, std::uint64_t sequence) {
    if (acknowledgedOffer != offer || pendingFrame != sequence) return false;
    pendingFrame.reset();
    return true;
}

}  // namespace rh
