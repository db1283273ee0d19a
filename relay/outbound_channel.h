#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/websocket.h"
#include "protocol/relay_channel.h"
#include "relay/outbound_queue.h"

namespace rh {

// The connection's outbound queue as the threads share it: the main thread queues control
// messages, capture queues queue their pairings' media, and the messages go to the socket one at
// a time, in order. The next one leaves from the thread that ended the previous send: the
// queuing thread when the socket was idle, otherwise the transport's thread on the completion. So
// frames reach the socket without the main thread. `lock_` guards the queue and is never held
// while the socket or a callback is called.
class OutboundChannel final : public MediaChannel, public std::enable_shared_from_this<OutboundChannel> {
public:
    // `failed` runs at most once, on the thread that found the failure (a sender's or the
    // transport's), with the owner-facing reason: the queue overflowed or a send failed. Nothing
    // leaves after it.
    OutboundChannel(std::shared_ptr<WebSocketTask> socket, std::function<void(std::string reason)> failed);
    OutboundChannel(const OutboundChannel&) = delete;
    OutboundChannel& operator=(const OutboundChannel&) = delete;

    // A control message, already checked.
    void send(WebSocketMessage message);
    // Any thread. A text message over the protocol's limit is dropped silently.
    void sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent = {}) override;
    void allowMedia(const std::string& offer);
    // Drops the media waiting; none leaves until allowMedia again.
    void purgeMedia();
    // Final: what waits is dropped, nothing more leaves and nothing is reported.
    void close();

private:
    void push(OutboundQueue::Entry entry);
    void sendNext();
    void completed(bool failed, const std::function<void()>& sent);

    const std::shared_ptr<WebSocketTask> socket_;
    const std::function<void(std::string reason)> failed_;
    std::mutex lock_;
    OutboundQueue queue_;
    std::optional<std::string> allowedMedia_;
    bool sending_ = false;
    // Overflowed, failed or closed: nothing more is queued or leaves.
    bool ended_ = false;
};

}  // namespace rh
