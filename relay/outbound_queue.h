#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "platform/websocket.h"

namespace rh {

// The messages waiting to be handed to the relay, oldest first. Media messages (frame packets and
// the video configuration) name the pairing they belong to and leave only while that pairing's
// media is allowed; the rest always leave, in order. A plain value, main thread only.
class OutboundQueue {
public:
    // Waiting entries; the one being sent has already left the queue.
    static constexpr std::size_t limit = 8;

    struct Entry {
        WebSocketMessage message;
        std::optional<std::string> mediaOffer;
        // Runs once a media message has been accepted by the connection.
        std::function<void()> sent;
    };

    // False, with nothing queued, when `limit` entries already wait.
    bool push(Entry entry);
    // The next entry that may leave now; media of any pairing but `allowedMedia` is discarded on
    // the way.
    std::optional<Entry> next(const std::optional<std::string>& allowedMedia);
    // Drops every waiting media entry; the others keep their order.
    void purgeMedia();

    std::size_t size() const { return entries_.size(); }

private:
    std::deque<Entry> entries_;
};

// The delays between attempts to reach the relay: 1, 2, 4, 8, then every 15 seconds.
class ReconnectSchedule {
public:
    // The delay before the next attempt, in whole seconds; the schedule moves on.
    int next();
    // Back to the first delay: the relay confirmed a registration, or the owner started anew.
    void reset() { index_ = 0; }
    // Whether an attempt failed since the last reset.
    bool retrying() const { return index_ != 0; }

private:
    int index_ = 0;
};

}  // namespace rh
