#pragma once

#include <cstddef>
#include <cstdint>

// What host and relay both say and check on the wire: the message types, the members, and the
// limits of sizes, lengths and counts. The page's web/js/protocol.js holds its own copy of what
// it uses; the page checks compare it with this file, so a name or limit changed here must change
// there too. Plain values only: both programs include this file.
namespace rh::wire {

// The "type" of each message. The host's hello is the one message without a type.
namespace type {
inline constexpr const char* ready = "ready";
inline constexpr const char* offer = "offer";
inline constexpr const char* challenge = "challenge";
inline constexpr const char* connect = "connect";
inline constexpr const char* authenticate = "authenticate";
inline constexpr const char* awaitingConsent = "awaiting-consent";
inline constexpr const char* consent = "consent";
inline constexpr const char* accepted = "accepted";
inline constexpr const char* videoConfig = "video-config";
inline constexpr const char* streamStats = "stream-stats";
inline constexpr const char* frameAck = "frame-ack";
inline constexpr const char* input = "input";
inline constexpr const char* viewerLeft = "viewer-left";
inline constexpr const char* error = "error";
}  // namespace type

// Member names.
namespace member {
inline constexpr const char* type = "type";
inline constexpr const char* role = "role";
inline constexpr const char* key = "key";
inline constexpr const char* name = "name";
inline constexpr const char* passwordSet = "passwordSet";
inline constexpr const char* frameAck = "frameAck";
inline constexpr const char* videoCodecs = "videoCodecs";
inline constexpr const char* deviceId = "deviceId";
inline constexpr const char* offer = "offer";
inline constexpr const char* nonce = "nonce";
inline constexpr const char* salt = "salt";
inline constexpr const char* iterations = "iterations";
inline constexpr const char* proof = "proof";
inline constexpr const char* allow = "allow";
inline constexpr const char* control = "control";
inline constexpr const char* streamQuality = "streamQuality";
inline constexpr const char* videoCodec = "videoCodec";
inline constexpr const char* videoWindow = "videoWindow";
inline constexpr const char* seq = "seq";
inline constexpr const char* kind = "kind";
inline constexpr const char* code = "code";
inline constexpr const char* retry = "retry";
inline constexpr const char* retryAfter = "retryAfter";
inline constexpr const char* rttMs = "rttMs";
inline constexpr const char* captureToSendMs = "captureToSendMs";
}  // namespace member

// Fixed values of members.
inline constexpr const char* hostRole = "agent-v2";
inline constexpr const char* videoCodec = "h264-avcc";
inline constexpr const char* qualityHd = "hd";
inline constexpr const char* qualitySmooth = "smooth";

// The largest text message, in UTF-8 bytes, that a host reads or writes.
inline constexpr std::size_t maximumTextMessage = 4096;
// The largest binary message a host sends, header included.
inline constexpr std::size_t maximumBinaryMessage = 524288;
// The header of a picture packet (the sequence number) and of a video packet (the sequence
// number and the key frame flag).
inline constexpr std::size_t imageHeaderSize = 8;
inline constexpr std::size_t videoHeaderSize = 9;
// Sequence numbers run from 1 to 2^53 - 1, the largest integer a JSON reader keeps exactly.
inline constexpr std::uint64_t maximumSequence = 9007199254740991;
// The host's fixed window of unacknowledged video frames.
inline constexpr int videoWindow = 6;
// The most Unicode scalars of a host's name.
inline constexpr std::size_t maximumNameScalars = 80;
// Identifiers in bytes; they travel as twice as many lowercase hex digits.
inline constexpr std::size_t keyBytes = 32;
inline constexpr std::size_t offerBytes = 16;
inline constexpr std::size_t nonceBytes = 32;
// A device ID: this many decimal digits, the first not 0.
inline constexpr std::size_t deviceIdDigits = 10;

}  // namespace rh::wire
