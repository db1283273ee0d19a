#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/host_controller.h"
#include "tests/support/fake_host_platform.h"
#include "tests/support/relay_player.h"
#include "tests/support/owner_text.h"

namespace rh::test {

inline const std::string kKey(64, 'a');
inline const std::string kSalt(32, 'b');
inline const std::string kVerifier(64, 'c');

// A host on the virtual loop with fake platform pieces; nothing is launched until launch().
class HostFixture : public ::testing::Test, protected FakeHostPlatform, protected RelayPlayer {
protected:
    void storeRecord(bool withPassword) {
        secrets.item = withPassword ? R"({"key":")" + kKey + R"(","salt":")" + kSalt + R"(","verifier":")" +
                                          kVerifier + R"("})"
                                    : R"({"key":")" + kKey + R"("})";
    }
    void launch() {
        host->launch();
        loop.runPending();
    }

    // What the window shows.
    const std::string& title() const { return host->status().title; }
    const std::string& detail() const { return view.stateText; }
    // The owner wants the service: the start button offers to pause it.
    bool serviceOn() const { return view.controls.toggleTitle == T(Text::pauseService); }

    // The relay is played by the test (RelayPlayer).
    HostFixture() : RelayPlayer(loop, sockets) {}
    nlohmann::json ready() const { return {{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}}; }
    // Launches with a password set and the service left on.
    void startService() {
        storeRecord(true);
        prefs.values[PrefKey::service] = true;
        launch();
    }
    void startRegistered() {
        startService();
        completeSends();
        deliver(ready());
        ASSERT_EQ(detail(), T(Text::registered));
    }
    void expectProtocolStop(const std::string& text) {
        EXPECT_FALSE(serviceOn());
        EXPECT_FALSE(prefs.values[PrefKey::service]);
        EXPECT_EQ(title(), T(Text::titleServiceError));
        EXPECT_EQ(detail(), text);
        EXPECT_EQ(task().closeCode, 1001);
    }
    std::string reconnectText(Text reason, int seconds) const {
        return format(Text::reconnectNotice, {text(reason), std::to_string(seconds)});
    }

    std::unique_ptr<HostController> host = makeHost();
};

}  // namespace rh::test
