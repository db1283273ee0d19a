#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server/link.h"

namespace rh::test {

// A relay connection that records what the relay does with it. Messages queue up until the
// test takes them; `backlog` stands for bytes the peer has not read yet.
class FakeRelayLink final : public server::Link {
public:
    struct Sent {
        bool text = true;
        std::string data;
    };

    void sendText(std::string text) override { add({true, std::move(text)}); }
    void sendBinary(std::string bytes) override { add({false, std::move(bytes)}); }
    void ping() override {
        if (ended()) usedAfterEnd = true;
        ++pings;
    }
    void close(std::uint16_t code) override {
        if (ended()) usedAfterEnd = true;
        closeCode = code;
    }
    void discardQueued() override {
        ++discards;
        backlog = 0;
    }
    void abort() override {
        if (ended()) usedAfterEnd = true;
        aborted = true;
    }
    std::size_t queuedBytes() const override { return backlog; }

    bool ended() const { return closeCode.has_value() || aborted; }

    // The oldest message not taken yet, if any.
    std::optional<Sent> take() {
        if (sent.empty()) return std::nullopt;
        Sent first = std::move(sent.front());
        sent.pop_front();
        return first;
    }
    // The oldest message, parsed; null when there is none or it is binary.
    nlohmann::json takeJSON() {
        auto message = take();
        if (!message || !message->text) return nullptr;
        return nlohmann::json::parse(message->data);
    }

    std::deque<Sent> sent;
    std::size_t backlog = 0;
    // Every message adds its size to the backlog while this is set: a peer that reads nothing.
    bool stalled = false;
    int pings = 0;
    int discards = 0;
    std::optional<std::uint16_t> closeCode;
    bool aborted = false;
    // Something was sent, or the link closed again, after the relay had closed or aborted it.
    bool usedAfterEnd = false;

private:
    void add(Sent message) {
        if (ended()) {
            usedAfterEnd = true;
            return;
        }
        if (stalled) backlog += message.data.size();
        sent.push_back(std::move(message));
    }
};

}  // namespace rh::test
