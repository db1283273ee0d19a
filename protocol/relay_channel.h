#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/websocket.h"

namespace rh {

// What a pairing may do with the relay connection: send its messages, in order, behind everything
// queued before them. Main thread only.
class RelayChannel {
public:
    virtual ~RelayChannel() = default;
    // A control message, serialized compactly; dropped silently when it cannot be serialized or
    // is larger than the protocol allows.
    virtual void send(const nlohmann::json& message) = 0;
    // A message of pairing `offer`'s stream (the video configuration or a frame packet). It
    // leaves only while that pairing's media is allowed; `sent` runs once the connection accepted
    // it. Whoever passes `sent` makes it harmless to run after its own end.
    virtual void sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent = {}) = 0;
    // From now on media of pairing `offer` may leave.
    virtual void allowMedia(const std::string& offer) = 0;
    // Drops the media still waiting; none leaves until allowMedia again.
    virtual void purgeMedia() = 0;
};

}  // namespace rh
