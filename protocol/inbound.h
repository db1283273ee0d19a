#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "video/stream_quality.h"

// What the relay sends a host, read into values. Each parser takes a JSON object whose "type"
// the caller has read, and answers nothing for a message the host cannot act on; the caller drops
// those, as a host always has. Damaged text (U+FFFD for a lone surrogate) never forms an
// identifier, a nonce or a proof, so it fails these checks like any other wrong value.
namespace rh::protocol {

// "ready": the relay registered the host under `deviceId`.
struct ReadyMessage {
    std::string deviceId;
};
// Nothing without a string "deviceId".
std::optional<ReadyMessage> parseReady(const nlohmann::json& message);

// "offer": a controller asks for a pairing.
struct OfferMessage {
    std::string offer;  // 32 lowercase hex digits
    std::string nonce;  // 64 lowercase hex digits
};
// Nothing unless both "offer" and "nonce" have their exact form.
std::optional<OfferMessage> parseOffer(const nlohmann::json& message);

// "authenticate": the controller's answer to the challenge of pairing `offer`. A missing nonce or
// proof is still an answer, a wrong one: the pairing refuses it and tells the controller.
struct AuthenticateMessage {
    std::string offer;
    std::optional<std::string> nonce;
    std::optional<std::string> proof;
};
// Nothing without a string "offer": such an answer belongs to no pairing.
std::optional<AuthenticateMessage> parseAuthenticate(const nlohmann::json& message);

// The stream the relay settled for a pairing.
struct StreamTerms {
    bool frameAck = false;
    bool video = false;  // H.264 with the host's fixed window
    StreamQuality quality = StreamQuality::hd;
    bool operator==(const StreamTerms&) const = default;
};
// Why the relay's terms are not ones this host offered, in the owner's words.
struct StreamRefusal {
    std::string reason;
};
// The negotiation members of an "accepted" ("frameAck", "streamQuality", "videoCodec",
// "videoWindow"; the others are ignored). Video needs acknowledgements, an explicit quality and
// exactly the host's window: an incomplete or different proposal is refused, never adapted.
std::variant<StreamTerms, StreamRefusal> streamTerms(const nlohmann::json& accepted);

// "accepted": the relay forwarded the host's consent to the controller of pairing `offer`.
struct AcceptedMessage {
    std::string offer;
    bool control = false;
    std::variant<StreamTerms, StreamRefusal> stream;
};
// Nothing without a string "offer" and a boolean "control".
std::optional<AcceptedMessage> parseAccepted(const nlohmann::json& message);

// "frame-ack": the controller of pairing `offer` has handled frame `sequence`.
struct FrameAckMessage {
    std::string offer;
    std::uint64_t sequence = 0;
};
// Exactly the members "type", "offer" and "seq", the sequence number 1 to 2^53 - 1.
std::optional<FrameAckMessage> parseFrameAck(const nlohmann::json& message);

// "input": the envelope. The event itself (its kind's members) is the input rules' to read, from
// `event`, the whole message. The relay always names the offer and the kind; a message without
// them is still passed on, since every input message counts against the input rate, acceptable
// or not, and the input rules refuse it.
struct InputMessage {
    std::optional<std::string> offer;
    std::optional<std::string> kind;
    nlohmann::json event;
};
InputMessage parseInput(const nlohmann::json& message);

// "viewer-left", or the relay's "error" naming a pairing: the pairing `offer` is gone.
std::optional<std::string> pairingNamed(const nlohmann::json& message);

}  // namespace rh::protocol
