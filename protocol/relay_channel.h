#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/websocket.h"

namespace rh {

// The media of the pairings, handed to the relay connection from any thread: a capture's queue
// gives its frames straight to the connection's outbound queue, without the main thread. It
// outlives the connection it feeds; once that connection is gone, what it is given is dropped.
class MediaChannel {
public:
    virtual ~MediaChannel() = default;
    // A message of pairing `offer`'s stream (the video configuration or a frame packet), queued
    // behind everything queued before it. It leaves only while that pairing's media is allowed;
    // `sent` runs once the connection accepted it, on the transport's thread.
    virtual void sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent = {}) = 0;
};

// What a pairing may do with the relay connection: send its messages, in order, behind everything
// queued before them. Main thread only.
class RelayChannel {
public:
    virtual ~RelayChannel() = default;
    // A control message, serialized compactly; dropped silently when it cannot be serialized or
    // is larger than the protocol allows.
    virtual void send(const nlohmann::json& message) = 0;
    // A message of pairing `offer`'s stream, as MediaChannel::sendMedia.
    virtual void sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent = {}) = 0;
    // Where the pairings' media go from other threads.
    virtual std::shared_ptr<MediaChannel> media() = 0;
    // From now on media of pairing `offer` may leave.
    virtual void allowMedia(const std::string& offer) = 0;
    // Drops the media still waiting; none leaves until allowMedia again.
    virtual void purgeMedia() = 0;
};

}  // namespace rh
