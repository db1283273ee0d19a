#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/websocket.h"

namespace rh::test {

// What a test thread blocks on while a WebSocket's I/O runs on a thread of its own: the messages
// that came in, how many of the messages handed over were written, whether our close frame was
// answered, the peer's close code, and the end of the connection. The I/O thread reports; the
// test thread waits, never longer than its timeout. A connection that has ended answers at once.
class SocketMailbox {
public:
    // I/O thread.

    void received(WebSocketMessage message) {
        update([&] { inbox_.push_back(std::move(message)); });
    }
    void wrote() {
        update([&] { ++written_; });
    }
    // No further message will be written.
    void writeFailed() {
        update([&] { writeFailed_ = true; });
    }
    void closeDone(bool answered) {
        update([&] { closeAnswered_ = answered; });
    }
    void peerClosedWith(std::uint16_t code) {
        update([&] { peerCloseCode_ = code; });
    }
    void ended() {
        update([&] { ended_ = true; });
    }
    // Changes state of the owner's that its waits look at, under the mailbox's lock.
    template <class F>
    void update(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    // Test thread.

    // The next message; nothing on timeout, or at the end once every message before it was taken.
    std::optional<WebSocketMessage> receive(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return !inbox_.empty() || ended_; });
        if (inbox_.empty()) return std::nullopt;
        WebSocketMessage message = std::move(inbox_.front());
        inbox_.pop_front();
        return message;
    }
    // The number of a message about to be handed to the I/O thread; nothing once the connection
    // ended or a write failed.
    std::optional<std::uint64_t> ticket() {
        std::lock_guard lock(mutex_);
        if (ended_ || writeFailed_) return std::nullopt;
        return ++queued_;
    }
    // Whether the message with `ticket` was written in time.
    bool waitWritten(std::uint64_t ticket, std::chrono::milliseconds timeout) {
        return waitUntil(timeout, [&](bool ended) { return written_ >= ticket || ended || writeFailed_; }) &&
               read([&] { return written_ >= ticket; });
    }
    bool waitForEnd(std::chrono::milliseconds timeout) {
        return waitUntil(timeout, [](bool ended) { return ended; });
    }
    // Waits for the end; whether the peer answered our close frame.
    bool waitCloseAnswered(std::chrono::milliseconds timeout) {
        waitForEnd(timeout);
        return read([&] { return closeAnswered_; });
    }
    // Waits for the end; the code of the peer's close frame, if one came.
    std::optional<std::uint16_t> waitPeerCloseCode(std::chrono::milliseconds timeout) {
        if (!waitForEnd(timeout)) return std::nullopt;
        return read([&] { return peerCloseCode_; });
    }
    // Waits until `done(ended)`, called under the lock, holds; false on timeout.
    template <class P>
    bool waitUntil(std::chrono::milliseconds timeout, P&& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(ended_); });
    }
    template <class F>
    std::invoke_result_t<F&> read(F&& get) const {
        std::lock_guard lock(mutex_);
        return get();
    }

private:
    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable changed_;
    std::deque<WebSocketMessage> inbox_;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    bool writeFailed_ = false;
    bool closeAnswered_ = false;
    std::optional<std::uint16_t> peerCloseCode_;
    bool ended_ = false;
};

}  // namespace rh::test
