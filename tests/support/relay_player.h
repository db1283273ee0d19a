#pragma once

#include <nlohmann/json.hpp>
#include <utility>

#include "tests/support/fake_websocket.h"
#include "tests/support/virtual_main_loop.h"

namespace rh::test {

// The relay's side of the newest connection, played on the virtual loop: every step runs what
// it made due before returning.
class RelayPlayer {
public:
    RelayPlayer(VirtualMainLoop& loop, FakeWebSocketFactory& sockets) : loop_(loop), sockets_(sockets) {}

    FakeWebSocketTask& task() { return sockets_.last(); }
    void deliver(const nlohmann::json& message) {
        task().deliverJSON(message);
        loop_.runPending();
    }
    void deliverRaw(WebSocketMessage message) {
        task().deliver(std::move(message));
        loop_.runPending();
    }
    // Completes every send the connection has been handed, as a healthy connection would.
    void completeSends() {
        while (task().unansweredSends() > 0) {
            task().completeSend();
            loop_.runPending();
        }
    }

private:
    VirtualMainLoop& loop_;
    FakeWebSocketFactory& sockets_;
};

}  // namespace rh::test
