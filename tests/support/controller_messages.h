#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/websocket.h"

namespace rh::test {

// A controller's "connect" to `deviceId` in hd with frame acknowledgements, offering H.264 unless
// `video` is false.
inline nlohmann::json connectMessage(const std::string& deviceId, const std::string& nonce, bool video = true) {
    nlohmann::json message{{"type", "connect"},
                           {"deviceId", deviceId},
                           {"nonce", nonce},
                           {"streamQuality", "hd"},
                           {"frameAck", true}};
    if (video) message["videoCodecs"] = {"h264-avcc"};
    return message;
}

// The relay's refusal, or end of a pairing, as a controller gets it.
inline nlohmann::json relayError(const std::string& code) {
    return {{"type", "error"}, {"code", code}};
}

// Whether `message` is the host's "stream-stats": figures for the person to read that come about
// once a second among the frames, which tests of the frames themselves pass over.
inline bool isStreamStats(const WebSocketMessage& message) {
    if (message.kind != WebSocketMessage::Kind::text) return false;
    const auto parsed = nlohmann::json::parse(message.data, nullptr, false);
    return parsed.is_object() && parsed.value("type", "") == "stream-stats";
}

}  // namespace rh::test
