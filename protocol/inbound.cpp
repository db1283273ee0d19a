/*
 * Turns parsed JSON messages into typed structs for the rest of the host. A parser answers nothing
 * when a member it requires is missing or malformed, and parseInput instead passes on whatever it
 * found. Stream negotiation has its own result, either terms or a refusal with text, which
 * parseAccepted carries inside its message.
 */
#include "protocol/inbound.h"

#include "identity/security_tools.h"
#include "protocol/json_members.h"
#include "protocol/wire.h"
#include "video/frame_wire.h"

namespace rh::protocol {
namespace {

// The member `name`, of any type; null when absent.
const nlohmann::json* memberAt(const nlohmann::json& message, const char* name) {
    // On a value that is not an object, find gives end(), so the answer is null there too.
    const auto found = message.find(name);
    return found == message.end() ? nullptr : &*found;
}

}  // namespace

std::optional<ReadyMessage> parseReady(const nlohmann::json& message) {
    const auto* deviceId = stringAt(message, wire::member::deviceId);
    if (!deviceId) return std::nullopt;
    return ReadyMessage{*deviceId};
}

std::optional<OfferMessage> parseOffer(const nlohmann::json& message) {
    const auto* offer = stringAt(message, wire::member::offer);
    const auto* nonce = stringAt(message, wire::member::nonce);
    // The decoded bytes serve only as a check; the message keeps both strings as they were
    // received.
    if (!offer || !SecurityTools::bytes(*offer, wire::offerBytes) || !nonce ||
        !SecurityTools::bytes(*nonce, wire::nonceBytes)) {
        return std::nullopt;
    }
    return OfferMessage{*offer, *nonce};
}

std::optional<AuthenticateMessage> parseAuthenticate(const nlohmann::json& message) {
    const auto* offer = stringAt(message, wire::member::offer);
    if (!offer) return std::nullopt;
    // Only the offer is required. A missing nonce or proof stays empty and does not fail the
    // parse, so the caller has to test for them.
    AuthenticateMessage parsed{*offer, std::nullopt, std::nullopt};
    if (const auto* nonce = stringAt(message, wire::member::nonce)) parsed.nonce = *nonce;
    if (const auto* proof = stringAt(message, wire::member::proof)) parsed.proof = *proof;
    return parsed;
}

// Stops at the first invalid member and answers its refusal. Members that are absent leave the
// defaults of StreamTerms, and so does a value that is not an object.
std::variant<StreamTerms, StreamRefusal> streamTerms(const nlohmann::json& accepted) {
    if (!accepted.is_object()) return StreamTerms{};
    StreamTerms terms;
    if (const auto* value = memberAt(accepted, wire::member::frameAck)) {
        // A member that is present must have the right type: an explicit null is refused here,
        // while leaving the member out is fine.
        if (!value->is_boolean()) return StreamRefusal{"画面确认协商无效。"};
        terms.frameAck = value->get<bool>();
    }

    const auto* requestedQuality = memberAt(accepted, wire::member::streamQuality);
    if (requestedQuality != nullptr) {
        const auto parsed = requestedQuality->is_string()
                                ? streamQuality(requestedQuality->get_ref<const std::string&>())
                                : std::nullopt;
        if (!parsed) return StreamRefusal{"画面清晰度协商无效。"};
        terms.quality = *parsed;
    }

    const auto* codec = memberAt(accepted, wire::member::videoCodec);
    const auto* window = memberAt(accepted, wire::member::videoWindow);
    if (codec != nullptr) {
        // Video is granted only as a whole: the exact codec name, frame acknowledgement switched
        // on, a quality named and the exact window. This relies on frameAck and quality having
        // been handled above. Comparing as double lets an integer and a decimal spelling of the
        // same window both match.
        const bool granted = codec->is_string() && codec->get_ref<const std::string&>() == wire::videoCodec &&
                             terms.frameAck && requestedQuality != nullptr && window != nullptr &&
                             window->is_number() && window->get<double>() == wire::videoWindow;
        if (!granted) return StreamRefusal{"视频协商参数无效。"};
        terms.video = true;
    } else if (window != nullptr) {
        // A window without a codec is half a negotiation, so it is refused rather than ignored.
        return StreamRefusal{"视频协商不完整。"};
    }
    return terms;
}

std::optional<AcceptedMessage> parseAccepted(const nlohmann::json& message) {
    const auto* offer = stringAt(message, wire::member::offer);
    const auto control = boolAt(message, wire::member::control);
    if (!offer || !control) return std::nullopt;
    // Refused stream terms do not fail the parse; the offer and control flag still reach the
    // caller along with the refusal.
    return AcceptedMessage{*offer, *control, streamTerms(message)};
}

std::optional<FrameAckMessage> parseFrameAck(const nlohmann::json& message) {
    // With type, offer and seq all required, a size of three rules out any extra member. The
    // object test comes first because an array of three elements has that size too.
    if (!message.is_object() || message.size() != 3 || !message.contains(wire::member::type)) return std::nullopt;
    const auto* offer = stringAt(message, wire::member::offer);
    const auto sequence = FrameWire::sequence(memberAt(message, wire::member::seq));
    if (!offer || !sequence) return std::nullopt;
    return FrameAckMessage{*offer, *sequence};
}

InputMessage parseInput(const nlohmann::json& message) {
    // Keeps a copy of the whole message beside the two extracted members, so kind-specific members
    // can be read later.
    InputMessage parsed{std::nullopt, std::nullopt, message};
    if (const auto* offer = stringAt(message, wire::member::offer)) parsed.offer = *offer;
    if (const auto* kind = stringAt(message, wire::member::kind)) parsed.kind = *kind;
    return parsed;
}

std::optional<std::string> pairingNamed(const nlohmann::json& message) {
    const auto* offer = stringAt(message, wire::member::offer);
    if (!offer) return std::nullopt;
    return *offer;
}

}  // namespace rh::protocol
