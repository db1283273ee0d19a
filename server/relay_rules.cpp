/*
 * Checks and rewrites the JSON exchanged by hosts and controllers, and keeps no state: each result
 * depends on the arguments alone. A hello and a connect are parsed into structs, negotiate()
 * reduces the two to what both sides take, and acceptedMessage() turns that into the message for
 * either side. Later controller messages pass through forwardedToHost(), which fills in the offer
 * and nonce its caller holds. Input that breaks a rule yields an empty optional.
 */
#include "server/relay_rules.h"

#include <algorithm>

#include "identity/security_tools.h"
#include "protocol/json_members.h"

namespace rh::server {
namespace {

using protocol::stringAt;
namespace member = wire::member;

bool isTrue(const nlohmann::json& message, const char* name) {
    return protocol::boolAt(message, name) == true;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The length is compared first, so text[0] is read only from a string of full length.
bool isDeviceId(const std::string& text) {
    return text.size() == wire::deviceIdDigits && text[0] >= '1' && text[0] <= '9' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<HostHello> parseHello(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto codecs = message.find(member::videoCodecs);
    // Four members are required and the stream pair makes six. As each required member is also
    // looked up below, the exact count leaves no room for an unknown one: a hello with an added
    // "type" has five and is refused.
    const bool streams = codecs != message.end();
    // The two stream members come together or not at all.
    if (streams != message.contains(member::frameAck) || message.size() != (streams ? 6u : 4u)) return std::nullopt;
    const auto* role = stringAt(message, member::role);
    const auto* key = stringAt(message, member::key);
    const auto* name = stringAt(message, member::name);
    if (!role || *role != wire::hostRole || !key || !SecurityTools::bytes(*key, wire::keyBytes) || !name ||
        name->empty() || protocol::scalarCount(*name) > wire::maximumNameScalars ||
        !isTrue(message, member::passwordSet)) {
        return std::nullopt;
    }
    // The explicit false overrides the struct's default of true, so negotiate() later settles on
    // neither acknowledgements nor video for this host.
    if (!streams) return HostHello{*key, *name, false, {}};
    // The whole array is compared, so a second codec beside the expected one is refused too.
    if (!isTrue(message, member::frameAck) || *codecs != nlohmann::json::array({wire::videoCodec})) {
        return std::nullopt;
    }
    return HostHello{*key, *name, true, {wire::videoCodec}};
}

std::optional<ConnectRequest> parseConnect(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto* type = stringAt(message, member::type);
    const auto* deviceId = stringAt(message, member::deviceId);
    const auto* nonce = stringAt(message, member::nonce);
    const auto* quality = stringAt(message, member::streamQuality);
    // Kept as an optional: the test below refuses a missing or non-boolean member, while a plain
    // false is a valid wish.
    const auto frameAck = protocol::boolAt(message, member::frameAck);
    if (!type || *type != wire::type::connect || !deviceId || !isDeviceId(*deviceId) || !nonce ||
        !SecurityTools::bytes(*nonce, wire::nonceBytes) || !quality ||
        (*quality != wire::qualityHd && *quality != wire::qualitySmooth) || !frameAck) {
        return std::nullopt;
    }
    ConnectRequest request{*deviceId, *nonce, *quality, *frameAck, {}};
    if (const auto codecs = message.find(member::videoCodecs); codecs != message.end()) {
        // The cap bounds what one connect can make the relay store. Unknown codec names are kept,
        // since negotiate() looks only for the one it supports.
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
    // Uses the frameAck settled above, so the order matters: if both sides list the codec but one
    // declines acknowledgements, video stays off.
    result.video = result.frameAck && contains(host.videoCodecs, wire::videoCodec) &&
                   contains(connect.videoCodecs, wire::videoCodec);
    return result;
}

nlohmann::json acceptedMessage(const Negotiation& negotiation, bool control,
                               const std::optional<std::string>& offer) {
    nlohmann::json message{{member::type, wire::type::accepted},
                           {member::control, control},
                           {member::frameAck, negotiation.frameAck},
                           {member::streamQuality, negotiation.streamQuality}};
    if (offer) message[member::offer] = *offer;
    if (negotiation.video) {
        message[member::videoCodec] = wire::videoCodec;
        message[member::videoWindow] = wire::videoWindow;
    }
    return message;
}

std::optional<nlohmann::json> forwardedToHost(const nlohmann::json& message, const std::string& offer,
                                              const std::string& nonce) {
    if (!message.is_object()) return std::nullopt;
    const auto* type = stringAt(message, member::type);
    if (!type) return std::nullopt;
    if (*type == wire::type::authenticate) {
        const auto* proof = stringAt(message, member::proof);
        if (!proof) return std::nullopt;
        // Built from scratch, so other members the controller added are dropped and its own nonce,
        // if any, never reaches the host.
        return nlohmann::json{{member::type, wire::type::authenticate},
                              {member::offer, offer},
                              {member::nonce, nonce},
                              {member::proof, *proof}};
    }
    if (*type == wire::type::frameAck) {
        // The host takes an acknowledgement with exactly these three members.
        const auto seq = message.find(member::seq);
        if (seq == message.end() || !seq->is_number()) return std::nullopt;
        return nlohmann::json{{member::type, wire::type::frameAck}, {member::offer, offer}, {member::seq, *seq}};
    }
    if (*type == wire::type::input) {
        if (!stringAt(message, member::kind)) return std::nullopt;
        // Input keeps its other members as sent; the assignment below adds the offer or overwrites
        // the controller's.
        nlohmann::json forwarded = message;
        forwarded[member::offer] = offer;
        return forwarded;
    }
    return std::nullopt;
}

nlohmann::json withoutOffer(nlohmann::json message) {
    // erase() by key throws on a value that is not an object, hence the test.
    if (message.is_object()) message.erase(member::offer);
    return message;
}

std::optional<std::chrono::seconds> lockoutAfter(std::uint32_t failures, std::uint32_t allowed,
                                                 std::chrono::seconds first, std::chrono::seconds longest) {
    if (failures < allowed || allowed == 0) return std::nullopt;
    std::chrono::seconds lockout = first;
    // With 5 allowed, 30 s first and 300 s longest, 7 failures double twice to 120 s; 9 failures
    // reach 480 s, which the last line cuts to 300 s. Stopping once `longest` is reached keeps a
    // huge failure count from overflowing the duration.
    for (std::uint32_t extra = failures - allowed; extra > 0 && lockout < longest; --extra) lockout *= 2;
    return std::min(lockout, longest);
}

}  // namespace rh::server
