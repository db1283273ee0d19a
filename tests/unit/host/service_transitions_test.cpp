// The service's transitions that decide what runs afterwards, each from a fresh host on the
// virtual clock: what state it ends in, what the owner reads, what is stored, what still runs.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "identity/relay_config.h"
#include "tests/unit/host/host_fixture.h"

namespace rh::test {
namespace {

// A host with a password set and the service left on, its relay played by the test.
struct World : FakeHostPlatform, RelayPlayer {
    // The body runs after makeHost() has filled `host`, so the record and the switch are in place
    // for launch(), but not yet while the controller is being built.
    World() : RelayPlayer(loop, sockets) {
        secrets.item = R"({"key":")" + kKey + R"(","salt":")" + kSalt + R"(","verifier":")" + kVerifier + R"("})";
        prefs.values[PrefKey::service] = true;
    }
    void launch() {
        host->launch();
        loop.runPending();
    }
    // What the host has sent is completed first; then the relay answers with the device id derived
    // from the stored key.
    void registerWithRelay() {
        completeSends();
        deliver({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}});
    }
    void loseConnection() {
        task().failReceive();
        loop.runPending();
    }
    // Answers the prompt but leaves the derivation waiting on its queue, so that a case can stop,
    // quit or let time pass before finishPassword().
    void enterPassword() {
        host->changePassword();
        view.enterPassword(true, std::string(10, 'a'));
    }
    // The derivation ends and its result reaches the main loop.
    void finishPassword() {
        // The queue goes first: its work hands the result to the main loop, so the other order
        // would leave that result unhandled.
        queues.drainAll();
        loop.runPending();
    }

    // The fakes are base classes, so they exist before makeHost() uses them and are destroyed
    // after the host.
    std::unique_ptr<HostController> host = makeHost();
};

TEST(ServiceTransitions, EndInTheirStateWithTheirStatusAndNothingLeftRunning) {
    using Step = std::function<void(World&)>;
    const Step launch = [](World& w) { w.launch(); };
    const Step registered = [](World& w) {
        w.launch();
        w.registerWithRelay();
    };
    const Step password = [](World& w) { w.enterPassword(); };
    const Step passwordDone = [](World& w) { w.finishPassword(); };
    const Step toggle = [](World& w) { w.host->toggleService(); };
    const Step terminate = [](World& w) { w.host->terminate(); };
    const Step lose = [](World& w) { w.loseConnection(); };
    // One second is the wait before the first retry, the same number the reconnect notice shows.
    const Step aSecond = [](World& w) { w.loop.advance(1); };
    // Long enough for a retry that was not cancelled to show up as one more connection.
    const Step aMinute = [](World& w) { w.loop.advance(60); };
    const Step badRelayFile = [](World& w) { w.files.put(relayConfigPath, "relay = other\n"); };
    const std::string badRelayWhy =
        format(Text::relayConfigLine, {relayConfigPath, "1", format(Text::relayConfigUnknownKey, {"relay"})});

    struct Case {
        const char* name;
        std::vector<Step> steps;
        ServiceState state;
        Text title;
        std::string detail;
        // The switch in the preferences, not the state: quitting or an unusable relay.conf leaves
        // it as it was, while the owner's toggle to stop clears it.
        bool storedOn;
        std::size_t connections;  // made in all
        int desktops;             // still held
    };
    // In the second case `registered` opens connection 1 and the finished password opens another,
    // so 2 were made in all while 1 desktop is held. In the first case the service is stopped
    // before the result arrives: the password is saved, but the count stays at 1 and no desktop is
    // left.
    const Case cases[] = {
        {"stopped while the password is stored, it stays off once it is",
         {registered, password, toggle, aMinute, passwordDone, aMinute},
         ServiceState::off, Text::titlePaused, T(Text::passwordSaved), false, 1, 0},
        {"a password stored while running reconnects with it",
         {registered, password, aMinute, passwordDone},
         ServiceState::connecting, Text::titleConnecting, T(Text::connectingToRelay), true, 2, 1},
        {"quit while the password is stored: the result is not taken",
         {registered, password, terminate, passwordDone, aMinute},
         ServiceState::quitting, Text::titleSavingPassword, T(Text::savingPassword), true, 1, 0},
        {"quit while waiting to reconnect: no further attempt",
         {registered, lose, terminate, aMinute},
         ServiceState::quitting, Text::titleReconnecting, format(Text::reconnectNotice, {T(Text::receiveFailed), "1"}),
         true, 1, 0},
        {"a reconnect after its delay",
         {registered, lose, aSecond},
         ServiceState::reconnecting, Text::titleReconnecting, T(Text::connectingToRelay), true, 2, 1},
        {"relay.conf unusable at launch: off with its reason, the switch kept",
         {badRelayFile, launch, aMinute},
         ServiceState::off, Text::titlePaused, badRelayWhy, true, 0, 0},
        {"relay.conf unusable when the owner starts: off with its reason",
         {launch, toggle, badRelayFile, toggle},
         ServiceState::off, Text::titlePaused, badRelayWhy, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (const auto& step : c.steps) step(w);
        EXPECT_EQ(w.host->state(), c.state);
        EXPECT_EQ(w.host->status().title, T(c.title));
        EXPECT_EQ(w.view.stateText, c.detail);
        EXPECT_EQ(w.prefs.values[PrefKey::service], c.storedOn);
        EXPECT_EQ(w.sockets.tasks.size(), c.connections);
        EXPECT_EQ(w.desktops.alive, c.desktops);
        // Connecting and reconnecting are left out, as a service that is still trying may hold
        // timers.
        if (c.state == ServiceState::off || c.state == ServiceState::quitting) {
            EXPECT_EQ(w.loop.activeTimers(), 0u) << "nothing is scheduled to start again";
        }
    }
}

}  // namespace
}  // namespace rh::test
