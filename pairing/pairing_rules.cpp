#include "pairing/pairing_rules.h"

#include <optional>

#include "identity/security_tools.h"
#include "texts/host_error.h"

namespace rh::PairingRules {

NegotiatedStream negotiateStream(const nlohmann::json& accepted) {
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

    return {acknowledged, videoMode, negotiated};
}

// A proof names its offer: one that names another offer was meant for a pairing that is over (or
// never ours). The name is the protocol's only link between a message and its pairing.
ProofCheck checkProof(const nlohmann::json& authenticate, const std::string& offer, const std::string& nonce,
                      std::span<const std::uint8_t> verifier) {
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = authenticate.find(key);
        if (found == authenticate.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (text("offer") != offer) return ProofCheck::ignored;
    const auto proof = text("proof");
    const auto sentNonce = text("nonce");
    if (!proof || sentNonce != nonce || verifier.empty() || !SecurityTools::validProof(*proof, nonce, verifier)) {
        return ProofCheck::refused;
    }
    return ProofCheck::accepted;
}

}  // namespace rh::PairingRules
