/*
 * Passes queued messages to the socket one at a time. Queuing a message, allowing media and
 * completing a send each try to start the next, and `sending_` lets only one of them succeed.
 * Overflow, a failed send or close() sets `ended_`, after which the queue stays empty.
 */
#include "relay/outbound_channel.h"

#include <utility>

#include "protocol/messages.h"
#include "protocol/wire.h"
#include "texts/owner_texts.h"

namespace rh {

OutboundChannel::OutboundChannel(std::shared_ptr<WebSocketTask> socket, std::function<void(std::string)> failed)
    : socket_(std::move(socket)), failed_(std::move(failed)) {}

void OutboundChannel::send(WebSocketMessage message) {
    push({std::move(message), std::nullopt, nullptr});
}

void OutboundChannel::sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent) {
    if (message.kind == WebSocketMessage::Kind::text && message.data.size() > wire::maximumTextMessage) return;
    push({std::move(message), offer, std::move(sent)});
}

void OutboundChannel::allowMedia(const std::string& offer) {
    {
        const std::lock_guard guard(lock_);
        allowedMedia_ = offer;
    }
    // Media queued before permission came may be able to leave now, and no completion may be due
    // to start it.
    sendNext();
}

void OutboundChannel::purgeMedia() {
    const std::lock_guard guard(lock_);
    allowedMedia_.reset();
    // A message already handed to the socket is no longer in the queue and is not recalled.
    queue_.purgeMedia();
}

void OutboundChannel::close() {
    const std::lock_guard guard(lock_);
    ended_ = true;
    queue_ = OutboundQueue();
}

void OutboundChannel::push(OutboundQueue::Entry entry) {
    bool overflowed = false;
    {
        const std::lock_guard guard(lock_);
        if (ended_) return;
        // A relay that takes nothing for this long is as good as gone.
        if (!queue_.push(std::move(entry))) {
            overflowed = true;
            ended_ = true;
            queue_ = OutboundQueue();
        }
    }
    // Reported after the lock is released, so the callback may call close(), which takes the same
    // non-recursive mutex.
    if (overflowed) {
        failed_(std::string(text(Text::queueCongested)));
        return;
    }
    sendNext();
}

void OutboundChannel::sendNext() {
    std::optional<OutboundQueue::Entry> entry;
    {
        const std::lock_guard guard(lock_);
        if (sending_ || ended_) return;
        entry = queue_.next(allowedMedia_);
        if (!entry) return;
        // Claimed under the lock: a second thread arriving now returns, and completed() picks up
        // what it queued.
        sending_ = true;
    }
    socket_->send(std::move(entry->message),
                  [weak = weak_from_this(), sent = std::move(entry->sent)](std::optional<std::string> error) {
                      if (const auto self = weak.lock()) self->completed(error.has_value(), sent);
                  });
}

void OutboundChannel::completed(bool failed, const std::function<void()>& sent) {
    {
        const std::lock_guard guard(lock_);
        sending_ = false;
        // After close() even a successful send no longer runs its `sent` callback.
        if (ended_) return;
        if (failed) ended_ = true;
    }
    if (failed) {
        failed_(std::string(text(Text::sendFailed)));
        return;
    }
    if (sent) sent();
    sendNext();
}

}  // namespace rh
