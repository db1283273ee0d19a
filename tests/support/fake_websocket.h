#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/websocket.h"

namespace rh::test {

// A WebSocket task that records what the host does and lets the test complete each operation.
// Completions run synchronously in the test's thread when the test calls the complete* methods;
// the host is expected to move them to its main loop itself.
class FakeWebSocketTask final : public WebSocketTask {
public:
    struct Sent {
        WebSocketMessage message;
        SendCompletion completion;
    };

    void setMaximumMessageSize(std::size_t bytes) override { maximumMessageSize = bytes; }
    void start() override { started = true; }
    void send(WebSocketMessage message, SendCompletion completion) override {
        sent.push_back({std::move(message), std::move(completion)});
    }
    void receive(ReceiveCompletion completion) override {
        ++receives;
        pendingReceive = std::move(completion);
    }
    void sendPing(PongCompletion completion) override { pings.push_back(std::move(completion)); }
    void cancel(std::uint16_t code) override { closeCode = code; }

    // Delivers an inbound message to the outstanding receive.
    void deliver(WebSocketMessage message) {
        auto completion = takeReceive();
        completion(std::move(message), std::nullopt);
    }
    void deliverJSON(const nlohmann::json& message) {
        deliver({WebSocketMessage::Kind::text, message.dump()});
    }
    void failReceive(std::string error = "connection lost") {
        auto completion = takeReceive();
        completion(std::nullopt, std::move(error));
    }
    // Completes the oldest send not yet completed.
    void completeSend(std::optional<std::string> error = std::nullopt) {
        auto& entry = sent.at(completedSends++);
        auto completion = std::move(entry.completion);
        completion(std::move(error));
    }
    void answerPing(std::optional<std::string> error = std::nullopt) {
        auto completion = std::move(pings.front());
        pings.pop_front();
        completion(std::move(error));
    }

    // The text messages sent so far, parsed.
    std::vector<nlohmann::json> sentJSON() const {
        std::vector<nlohmann::json> out;
        for (const auto& s : sent) {
            if (s.message.kind == WebSocketMessage::Kind::text) out.push_back(nlohmann::json::parse(s.message.data));
        }
        return out;
    }
    std::size_t unansweredSends() const { return sent.size() - completedSends; }

    WebSocketEndpoint endpoint;
    std::size_t maximumMessageSize = 0;
    bool started = false;
    std::vector<Sent> sent;
    std::size_t completedSends = 0;
    int receives = 0;
    std::optional<ReceiveCompletion> pendingReceive;
    std::deque<PongCompletion> pings;
    std::optional<std::uint16_t> closeCode;

private:
    // The outstanding receive. A test that delivers while the host is not reading (it closed the
    // connection, say) has lost track of the host: that is the test's fault, said plainly.
    ReceiveCompletion takeReceive() {
        if (!pendingReceive) throw std::logic_error("the host is not reading from this connection");
        auto completion = std::move(*pendingReceive);
        pendingReceive.reset();
        return completion;
    }
};

class FakeWebSocketFactory final : public WebSocketFactory {
public:
    std::shared_ptr<WebSocketTask> makeTask(const WebSocketEndpoint& endpoint) override {
        auto task = std::make_shared<FakeWebSocketTask>();
        task->endpoint = endpoint;
        tasks.push_back(task);
        return task;
    }
    FakeWebSocketTask& last() { return *tasks.back(); }
    std::vector<std::shared_ptr<FakeWebSocketTask>> tasks;
};

}  // namespace rh::test
