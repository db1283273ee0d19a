#pragma once

#include "identity/security_tools.h"
#include "tests/unit/host/host_fixture.h"

namespace rh::test {

// A host whose service runs against a fake socket.
class RelayFixture : public HostFixture {
protected:
    FakeWebSocketTask& task() { return sockets.last(); }

    void startService() {
        storeRecord(true);
        prefs.values[PrefKey::service] = true;
        launch();
    }
    void deliver(const nlohmann::json& message) {
        task().deliverJSON(message);
        loop.runPending();
    }
    void deliverRaw(WebSocketMessage message) {
        task().deliver(std::move(message));
        loop.runPending();
    }
    // Completes every send the current socket has been handed, as a healthy connection would.
    void completeSends() {
        while (task().unansweredSends() > 0) {
            task().completeSend();
            loop.runPending();
        }
    }
    nlohmann::json ready() const { return {{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}}; }
    void startRegistered() {
        startService();
        completeSends();
        deliver(ready());
        ASSERT_TRUE(host->relay().registered);
    }
    // Pauses the service if it runs, then starts it on a fresh connection with the hello sent.
    void restart() {
        if (host->service().wanted) host->toggleService();
        host->toggleService();
        completeSends();
    }
    void expectProtocolStop(const std::string& text) {
        EXPECT_FALSE(host->service().wanted);
        EXPECT_FALSE(prefs.values[PrefKey::service]);
        EXPECT_EQ(host->statusText(), "服务错误");
        EXPECT_EQ(view.stateText, text);
        EXPECT_FALSE(host->relay().socket);
        EXPECT_EQ(task().closeCode, 1001);
    }
    std::string reconnectText(const std::string& reason, int seconds) const {
        return reason + " 已停止画面和输入，" + std::to_string(seconds) + " 秒后自动重连。可随时暂停。";
    }
};

}  // namespace rh::test
