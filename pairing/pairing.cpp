#include "pairing/pairing.h"

#include <algorithm>

#include "texts/host_error.h"

namespace rh {

void Pairing::configureStream(const nlohmann::json& accepted) {
    const auto member = [&](const char* key) -> const nlohmann::json* {
        if (!accepted.is_object()) return nullptr;
        const auto found = accepted.find(key);
        return found == accepted.end() ? nullptr : &*found;
    };

    bool acknowledged = false;
    if (const auto* value = member("frameAck")) {
        if (!value->is_boolean()) throw HostError("画面确认协商无效。");
        acknowledged = value->get<bool>();
    }

    StreamQuality negotiated = StreamQuality::hd;
    const auto* requestedQuality = member("streamQuality");
    if (requestedQuality != nullptr) {
        const auto parsed = requestedQuality->is_string()
                                ? streamQuality(requestedQuality->get_ref<const std::string&>())
                                : std::nullopt;
        if (!parsed) throw HostError("画面清晰度协商无效。");
        negotiated = *parsed;
    }

    // Video needs acknowledgements, an explicit quality and exactly our window; an incomplete or
    // different proposal is refused, never adapted.
    const auto* codec = member("videoCodec");
    const auto* window = member("videoWindow");
    bool videoMode = false;
    if (codec != nullptr) {
        const bool granted = codec->is_string() && codec->get_ref<const std::string&>() == "h264-avcc" &&
                             acknowledged && requestedQuality != nullptr && window != nullptr &&
                             window->is_number() && window->get<double>() == videoWindow;
        if (!granted) throw HostError("视频协商参数无效。");
        videoMode = true;
    } else if (window != nullptr) {
        throw HostError("视频协商不完整。");
    }

    frameAck = acknowledged;
    video = videoMode;
    quality = negotiated;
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

Pairing::ProofCheck Pairing::checkProof(const nlohmann::json& authenticate,
                                        std::span<const std::uint8_t> verifier) const {
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = authenticate.find(key);
        if (found == authenticate.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (authenticated || text("offer") != offer) return ProofCheck::ignored;
    const auto proof = text("proof");
    const auto sentNonce = text("nonce");
    if (!proof || sentNonce != nonce || verifier.empty() || !SecurityTools::validProof(*proof, nonce, verifier)) {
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
