#include "server/relay_rules.h"

#include <algorithm>

#include "identity/security_tools.h"

namespace rh::server {
namespace {

const std::string* stringAt(const nlohmann::json& message, const char* name) {
    const auto it = message.find(name);
    return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool isTrue(const nlohmann::json& message, const char* name) {
    const auto it = message.find(name);
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool isDeviceId(const std::string& text) {
    return text.size() == 10 && text[0] >= '1' && text[0] <= '9' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::size_t scalarCount(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<HostHello> parseHello(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto codecs = message.find("videoCodecs");
    const bool streams = codecs != message.end();
    // The two stream members come together or not at all.
    if (streams != message.contains("frameAck") || message.size() != (streams ? 6u : 4u)) return std::nullopt;
    const auto* role = stringAt(message, "role");
    const auto* key = stringAt(message, "key");
    const auto* name = stringAt(message, "name");
    if (!role || *role != "agent-v2" || !key || !SecurityTools::bytes(*key, 32) || !name || name->empty() ||
        scalarCount(*name) > 80 || !isTrue(message, "passwordSet")) {
        return std::nullopt;
    }
    if (!streams) return HostHello{*key, *name, false, {}};
    if (!isTrue(message, "frameAck") || *codecs != nlohmann::json::array({videoCodec})) return std::nullopt;
    return HostHello{*key, *name, true, {videoCodec}};
}

std::optional<ConnectRequest> parseConnect(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto* type = stringAt(message, "type");
    const auto* deviceId = stringAt(message, "deviceId");
    const auto* nonce = stringAt(message, "nonce");
    const auto* quality = stringAt(message, "streamQuality");
    const auto frameAck = message.find("frameAck");
    if (!type || *type != "connect" || !deviceId || !isDeviceId(*deviceId) || !nonce ||
        !SecurityTools::bytes(*nonce, 32) || !quality || (*quality != "hd" && *quality != "smooth") ||
        frameAck == message.end() || !frameAck->is_boolean()) {
        return std::nullopt;
    }
    ConnectRequest request{*deviceId, *nonce, *quality, frameAck->get<bool>(), {}};
    if (const auto codecs = message.find("videoCodecs"); codecs != message.end()) {
        if (!codecs->is_array() || codecs->size() > 16) return std::nullopt;
        for (const auto& codec : *codecs) {
            if (!codec.is_string()) return std::nullopt;
            request.videoCodecs.push_back(codec.get<std::string>());
        }
    }
    return request;
}

Negotiation negotiate(const HostHello& host, const ConnectRequest& connect) {
    Negotiation result;
    result.frameAck = connect.frameAck && host.frameAck;
    result.streamQuality = connect.streamQuality;
    result.video =
        result.frameAck && contains(host.videoCodecs, videoCodec) && contains(connect.videoCodecs, videoCodec);
    return result;
}

nlohmann::json acceptedMessage(const Negotiation& negotiation, bool control,
                               const std::optional<std::string>& offer) {
    nlohmann::json message{{"type", "accepted"},
                           {"control", control},
                           {"frameAck", negotiation.frameAck},
                           {"streamQuality", negotiation.streamQuality}};
    if (offer) message["offer"] = *offer;
    if (negotiation.video) {
        message["videoCodec"] = videoCodec;
        message["videoWindow"] = videoWindow;
    }
    return message;
}

std::optional<nlohmann::json> forwardedToHost(const nlohmann::json& message, const std::string& offer,
                                              const std::string& nonce) {
    if (!message.is_object()) return std::nullopt;
    const auto* type = stringAt(message, "type");
    if (!type) return std::nullopt;
    if (*type == "authenticate") {
        const auto* proof = stringAt(message, "proof");
        if (!proof) return std::nullopt;
        return nlohmann::json{
            {"type", "authenticate"}, {"offer", offer}, {"nonce", nonce}, {"proof", *proof}};
    }
    if (*type == "frame-ack") {
        // The host takes an acknowledgement with exactly these three members.
        const auto seq = message.find("seq");
        if (seq == message.end() || !seq->is_number()) return std::nullopt;
        return nlohmann::json{{"type", "frame-ack"}, {"offer", offer}, {"seq", *seq}};
    }
    if (*type == "input") {
        if (!stringAt(message, "kind")) return std::nullopt;
        nlohmann::json forwarded = message;
        forwarded["offer"] = offer;
        return forwarded;
    }
    return std::nullopt;
}

nlohmann::json withoutOffer(nlohmann::json message) {
    if (message.is_object()) message.erase("offer");
    return message;
}

std::optional<std::chrono::seconds> lockoutAfter(std::uint32_t failures, std::uint32_t allowed,
                                                 std::chrono::seconds first, std::chrono::seconds longest) {
    if (failures < allowed || allowed == 0) return std::nullopt;
    std::chrono::seconds lockout = first;
    for (std::uint32_t extra = failures - allowed; extra > 0 && lockout < longest; --extra) lockout *= 2;
    return std::min(lockout, longest);
}

}  // namespace rh::server
