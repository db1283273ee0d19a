// The service as the owner sees it: start-up, the switch, the status of each state, failures,
// reconnection and termination. The relay is a fake socket played by the test.
#include <gtest/gtest.h>

#include <regex>

#include "identity/relay_config.h"
#include "identity/security_tools.h"
#include "protocol/messages.h"
#include "tests/unit/host/host_fixture.h"

namespace rh::test {
namespace {

using Service = HostFixture;

// With nothing in the store, launch makes a new identity. The stored switch asks for a running
// service, but starting also needs a password, and a fresh record has none.
TEST_F(Service, FirstLaunchCreatesIdentityAndStaysPausedWhateverTheStoredSwitch) {
    prefs.values[PrefKey::service] = true;
    launch();

    EXPECT_EQ(view.windowsMade, 1);
    EXPECT_EQ(view.trayIconsMade, 1);
    EXPECT_EQ(view.windowShows, 1);
    ASSERT_EQ(secrets.adds, 1);
    const auto record = nlohmann::json::parse(*secrets.item);
    ASSERT_EQ(record.size(), 1u) << "a key only";
    const std::string key = record.at("key");
    // The pattern fixes the visible shape, ten digits without a leading zero. The next check ties
    // those digits to the stored key, from which the id can be computed again at any launch.
    EXPECT_TRUE(std::regex_match(view.idText, std::regex("设备 ID · [1-9][0-9]{9}")));
    EXPECT_EQ(view.idText, format(Text::deviceIdLine, {SecurityTools::deviceID(key)}));
    EXPECT_EQ(view.passwordStateText, T(Text::passwordNotSet));

    EXPECT_FALSE(serviceOn());
    EXPECT_TRUE(sockets.tasks.empty());
    EXPECT_EQ(title(), T(Text::titlePaused));
    EXPECT_EQ(detail(), T(Text::initialState));
    EXPECT_EQ(view.trayIconTitle, format(Text::trayTitle, {text(Text::titlePaused)}));
    EXPECT_TRUE(view.controls.ready);
    EXPECT_FALSE(view.controls.unattendedEnabled);
    EXPECT_EQ(view.controls.toggleTitle, T(Text::startService));
}

TEST_F(Service, LaunchStartsTheServiceOnlyWithPasswordAndStoredSwitch) {
    struct Case {
        bool password;
        bool storedOn;
        bool wanted;
    };
    // The service starts when both the password and the stored switch are there; the other two
    // rows take away one of them at a time.
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "password " << c.password << " stored " << c.storedOn);
        // A fresh set of fakes for each case, or sockets and stored values left by the previous
        // one would spoil the counts.
        FakeHostPlatform world;
        world.prefs.values[PrefKey::service] = c.storedOn;
        // A record with salt and verifier counts as having a password; one with just the key is a
        // known device without one.
        world.secrets.item = c.password ? R"({"key":")" + kKey + R"(","salt":")" + kSalt +
                                              R"(","verifier":")" + kVerifier + R"("})"
                                        : R"({"key":")" + kKey + R"("})";
        // Declared after the fakes it was made from, so it is destroyed before them.
        auto caseHost = world.makeHost();
        caseHost->launch();

        EXPECT_EQ(world.sockets.tasks.size(), c.wanted ? 1u : 0u);
        EXPECT_EQ(caseHost->status().title, T(c.wanted ? Text::titleConnecting : Text::titlePaused));
        EXPECT_EQ(world.view.controls.toggleTitle, T(c.wanted ? Text::pauseService : Text::startService));
        // A record that already holds a key is used as it is; adding one is for the empty store of
        // a first launch.
        EXPECT_EQ(world.secrets.adds, 0);
        EXPECT_EQ(world.view.passwordStateText, T(c.password ? Text::passwordSet : Text::passwordNotSet));
    }
}

// A store that cannot be read is not the same as an empty one. Treating it as empty would create a
// new key and with it another device id.
TEST_F(Service, KeyringFailureAtLaunchLeavesEverythingOffAndUntouched) {
    prefs.values[PrefKey::service] = true;
    secrets.readFailure = SecretStoreFailure{2, std::string("Cannot get secret of a locked object")};
    launch();

    EXPECT_EQ(title(), T(Text::titleKeyringError));
    EXPECT_EQ(detail(), format(Text::keyringUnreachable, {"2", "Cannot get secret of a locked object"}));
    EXPECT_EQ(view.trayIconTitle, format(Text::trayTitle, {text(Text::titleKeyringError)}));
    EXPECT_EQ(view.idText, T(Text::deviceIdNotRead));
    EXPECT_EQ(view.passwordStateText, T(Text::passwordNotSet));
    EXPECT_FALSE(view.controls.ready);
    EXPECT_FALSE(serviceOn());
    EXPECT_EQ(secrets.adds + secrets.updates, 0);

    // No record was read, so the host knows of no password and the switch gives the same hint as
    // on a device that never had one.
    host->toggleService();
    EXPECT_FALSE(serviceOn());
    EXPECT_EQ(detail(), T(Text::setPasswordFirst));
    // Emptied first, so that anything found afterwards must come from copyID, which has no id to
    // copy here.
    view.clipboard.reset();
    host->copyID();
    EXPECT_FALSE(view.clipboard);
}

// One full turn of the switch: each way has to reach the stored preference, the socket, the
// desktop and the status together.
TEST_F(Service, ToggleServiceStoresTheSwitchAndReportsEachWay) {
    storeRecord(true);
    launch();

    host->toggleService();
    EXPECT_TRUE(serviceOn());
    EXPECT_TRUE(prefs.values[PrefKey::service]);
    ASSERT_EQ(sockets.tasks.size(), 1u);
    EXPECT_EQ(desktops.alive, 1) << "the desktop is made when the service starts";
    EXPECT_EQ(title(), T(Text::titleConnecting));
    EXPECT_EQ(detail(), T(Text::connectingToRelay));

    host->toggleService();
    EXPECT_FALSE(serviceOn());
    EXPECT_FALSE(prefs.values[PrefKey::service]);
    // 1001 is the WebSocket close code for an endpoint that is going away.
    EXPECT_EQ(task().closeCode, 1001);
    EXPECT_EQ(desktops.alive, 0) << "and let go when it stops";
    EXPECT_EQ(title(), T(Text::titlePaused));
    EXPECT_EQ(detail(), T(Text::pausedByOwner));
    // The tray, the menu and the button are separate copies of the state and must agree after the
    // stop. The button names what a click will do, not the present state.
    EXPECT_EQ(view.trayIconTitle, format(Text::trayTitle, {text(Text::titlePaused)}));
    EXPECT_EQ(view.menuStateTitle, T(Text::titlePaused));
    EXPECT_EQ(view.controls.toggleTitle, T(Text::startService));
}

TEST_F(Service, ToggleWithoutPasswordShowsTheHintAndChangesNothing) {
    storeRecord(false);
    launch();
    // Counted after launch, so the comparison sees just what the toggle writes.
    const int writes = prefs.writes;
    host->toggleService();
    EXPECT_FALSE(serviceOn());
    EXPECT_EQ(prefs.writes, writes);
    EXPECT_EQ(title(), T(Text::titlePaused));
    EXPECT_EQ(detail(), T(Text::setPasswordFirst));
}

TEST_F(Service, RegistersWithTheRelayItWasGiven) {
    // Longer than the hello may carry: of these 100 characters, 80 are expected in the message
    // below.
    computerName.value = std::string(100, 'n');
    // Set before the start, because the socket is opened while the service starts.
    host->setRelay(SecurityTools::relayOverride("ws://127.0.0.1:18785/browser/v2/socket"));
    startService();
    EXPECT_EQ(task().endpoint.host, "127.0.0.1");
    EXPECT_EQ(task().endpoint.port, 18785);
    // The hello is the first message out and does not wait for the relay to speak.
    EXPECT_EQ(task().sentJSON().at(0), protocol::hello(kKey, std::string(80, 'n')));
    completeSends();
    deliver(ready());
    EXPECT_EQ(title(), T(Text::titleOnline));
    EXPECT_EQ(detail(), T(Text::registered));
}

// The relay is the administrator's: relay.conf names it, the window shows it and the controller
// page through it, and a file that cannot be used keeps the service off instead of falling back.
TEST_F(Service, RegistersWithTheRelayTheAdministratorNamesAndShowsIt) {
    // The comment line and the spaces around the equals sign are part of the test: neither may
    // stop the address from being read.
    files.put(relayConfigPath, "# the company relay\nurl = wss://relay.example.org:8443/browser/v2/socket\n");
    startService();
    ASSERT_EQ(sockets.tasks.size(), 1u);
    EXPECT_TRUE(task().endpoint.secure);
    EXPECT_EQ(task().endpoint.host, "relay.example.org");
    EXPECT_EQ(task().endpoint.port, 8443);
    EXPECT_EQ(task().endpoint.target, "/browser/v2/socket");
    EXPECT_EQ(view.relayText, "wss://relay.example.org:8443/browser/v2/socket");
    // The page address is derived from the socket address: wss becomes https, host and port stay,
    // and the socket's path gives way to the root with the device id as query.
    EXPECT_EQ(view.controllerPage, "https://relay.example.org:8443/?device=" + SecurityTools::deviceID(kKey));
}

TEST_F(Service, WithoutARelayNamedTheBuildsRelayIsUsed) {
    // No file at all, then a file whose one entry is commented out; neither names a relay. The
    // cast gives both elements the same type, without which the braced list could not be deduced.
    for (const char* contents : {static_cast<const char*>(nullptr), "# url = wss://relay.example.org/browser/v2/socket\n"}) {
        FakeHostPlatform world;
        if (contents) world.files.put(relayConfigPath, contents);
        world.prefs.values[PrefKey::service] = true;
        world.secrets.item = R"({"key":")" + kKey + R"(","salt":")" + kSalt + R"(","verifier":")" + kVerifier + R"("})";
        auto caseHost = world.makeHost();
        caseHost->launch();
        ASSERT_EQ(world.sockets.tasks.size(), 1u);
        EXPECT_EQ(world.sockets.tasks[0]->endpoint.host, defaultRelayAddress().host);
        EXPECT_EQ(world.view.relayText, defaultRelayAddress().text);
    }
}

TEST_F(Service, ARelayFileThatCannotBeUsedKeepsTheServiceOffAndSaysWhy) {
    files.put(relayConfigPath, "url = wss://relay.example.org/browser/v2/socket\n\nrelay = other\n");
    startService();
    const std::string why = format(Text::relayConfigLine, {relayConfigPath, "3", format(Text::relayConfigUnknownKey, {"relay"})});
    EXPECT_TRUE(sockets.tasks.empty()) << "no relay at all, not the build's";
    EXPECT_FALSE(serviceOn());
    EXPECT_EQ(title(), T(Text::titlePaused));
    EXPECT_EQ(detail(), why);
    EXPECT_TRUE(prefs.values[PrefKey::service]) << "the stored switch waits for a mended file";
    EXPECT_EQ(view.relayText, T(Text::relayUnusable));

    // The file is read again each time the owner starts the service.
    host->toggleService();
    EXPECT_TRUE(sockets.tasks.empty());
    EXPECT_EQ(detail(), why);
    // A file that exists but cannot be read gets its own message and also keeps the service off,
    // unlike a missing file, which leads to the build's relay.
    files.files[relayConfigPath] = {FileRead::Outcome::failed, {}, "Permission denied"};
    host->toggleService();
    EXPECT_EQ(detail(), format(Text::relayConfigUnreadable, {relayConfigPath, "Permission denied"}));
    EXPECT_TRUE(sockets.tasks.empty());

    // The mended file takes effect at the next toggle, without a new launch.
    files.put(relayConfigPath, "url = wss://relay.example.org/browser/v2/socket\n");
    host->toggleService();
    ASSERT_EQ(sockets.tasks.size(), 1u);
    EXPECT_EQ(task().endpoint.host, "relay.example.org");
    EXPECT_EQ(view.relayText, "wss://relay.example.org/browser/v2/socket");
}

TEST_F(Service, TheCommandLinesRelayWinsOverTheFile) {
    // This file is valid and names another relay, so the port below shows which of the two won.
    files.put(relayConfigPath, "url = https://relay.example.org/\n");
    host->setRelay(SecurityTools::relayOverride("ws://127.0.0.1:18785/browser/v2/socket"));
    startService();
    ASSERT_EQ(sockets.tasks.size(), 1u);
    EXPECT_EQ(task().endpoint.port, 18785);
    EXPECT_EQ(files.reads, 0) << "the file is not even read";
    // An unencrypted ws address gives an http page, just as wss gives https.
    EXPECT_EQ(view.controllerPage, "http://127.0.0.1:18785/?device=" + SecurityTools::deviceID(kKey));
}

TEST_F(Service, ARefusedCertificateIsToldApartAndRetried) {
    files.put(relayConfigPath, "url = wss://relay.example.org/browser/v2/socket\n");
    startService();
    // The prefix marks the failure as a certificate's. It is cut off, and what follows it goes
    // into the certificate text shown to the owner.
    task().failReceive(std::string(certificateRefusedPrefix) + "hostname mismatch");
    loop.runPending();
    EXPECT_EQ(title(), T(Text::titleReconnecting));
    // Two texts are nested: the certificate's reason inside the reconnect notice, with the one
    // second that starts the schedule.
    EXPECT_EQ(detail(), format(Text::reconnectNotice, {format(Text::relayCertificateRefused, {"hostname mismatch"}), "1"}));
}

TEST_F(Service, ProtocolFaultsStopTheServiceAndStoreTheSwitch) {
    startRegistered();
    // A hello is what the host itself sends; coming from the relay it is a message of the wrong
    // type.
    deliver({{"type", "hello"}});
    expectProtocolStop(T(Text::protocolType));
    EXPECT_EQ(desktops.alive, 0);
    // A lost connection would have been retried within fifteen seconds at the latest. A protocol
    // fault is final until the owner acts.
    loop.advance(60);
    EXPECT_EQ(sockets.tasks.size(), 1u) << "nothing reconnects by itself";
}

TEST_F(Service, OffersBeforeRegistrationGetNoChallenge) {
    startService();
    // The hello's send is answered first, so the missing ready is what holds the challenge back,
    // not a send still in flight.
    completeSends();
    deliver({{"type", "offer"}, {"offer", std::string(32, '1')}, {"nonce", std::string(64, '2')}});
    // Still just the hello; the same offer gets a challenge once ready has arrived.
    EXPECT_EQ(task().sent.size(), 1u);
    EXPECT_EQ(title(), T(Text::titleConnecting));
}

TEST_F(Service, ReconnectDelaysGrowToFifteenSecondsAndResetAfterReady) {
    startService();
    // The delay doubles from one to eight seconds, and where sixteen would follow it is held at
    // fifteen.
    for (int delay : {1, 2, 4, 8, 15, 15}) {
        // These connections fail before any ready arrives, so the schedule keeps growing from one
        // round to the next.
        task().failReceive();
        loop.runPending();
        EXPECT_EQ(title(), T(Text::titleReconnecting));
        EXPECT_EQ(detail(), reconnectText(Text::receiveFailed, delay));
        const auto before = sockets.tasks.size();
        // Stops a millisecond short and then adds it, so a retry that comes too early is caught as
        // well as one that comes too late.
        loop.advance(delay - 0.001);
        EXPECT_EQ(sockets.tasks.size(), before);
        loop.advance(0.001);
        ASSERT_EQ(sockets.tasks.size(), before + 1);
        EXPECT_EQ(title(), T(Text::titleReconnecting)) << "still retrying";
    }
    EXPECT_EQ(desktops.created, 1) << "the desktop lasts across reconnections";
    // Registration is what resets the schedule: after this ready, the next failure waits one
    // second again instead of fifteen.
    completeSends();
    deliver(ready());
    task().failReceive();
    loop.runPending();
    EXPECT_EQ(detail(), reconnectText(Text::receiveFailed, 1));
}

TEST_F(Service, PausingDuringTheDelayCancelsTheReconnect) {
    startRegistered();
    for (int i = 0; i < 4; ++i) {
        task().failReceive();
        loop.runPending();
        // Fifteen seconds covers the delays of these four rounds, 1, 2, 4 and 8, so the next round
        // begins with a new connection. The fifth failure, below, then waits the full fifteen.
        loop.advance(15);
    }
    task().failReceive();
    loop.runPending();
    ASSERT_EQ(detail(), reconnectText(Text::receiveFailed, 15));
    const auto tasks = sockets.tasks.size();
    // Three of the fifteen seconds have passed, so the timer is still running when the owner
    // pauses.
    loop.advance(3);
    host->toggleService();
    loop.advance(60);
    EXPECT_EQ(sockets.tasks.size(), tasks);
    EXPECT_EQ(title(), T(Text::titlePaused));
    // The timer itself must be gone; one that fired and was then ignored would pass the socket
    // count but not this.
    EXPECT_EQ(loop.activeTimers(), 0u);
}

TEST_F(Service, CompletionsOfAnOldConnectionChangeNothing) {
    startService();
    deliver(ready());  // the hello's send is still unanswered
    loop.advance(20);  // and a ping goes out
    // Held by the test, since task() moves on to the newest connection. It now has three answers
    // outstanding: the hello's send, a ping and a receive.
    auto old = sockets.tasks.back();
    ASSERT_EQ(old->pings.size(), 1u);
    ASSERT_TRUE(old->pendingReceive);

    host->toggleService();  // pause
    host->toggleService();  // start again: a new connection
    ASSERT_EQ(sockets.tasks.size(), 2u);
    EXPECT_EQ(old->closeCode, 1001);

    // On the current connection the two errors would count as a lost relay. Coming from the old
    // one, they may neither schedule a retry nor touch the new hello.
    old->completeSend(std::string("broken pipe"));
    old->answerPing(std::string("connection lost"));
    old->deliverJSON({{"type", "hello"}});  // would stop the service on a live connection
    loop.runPending();
    EXPECT_TRUE(serviceOn());
    EXPECT_EQ(title(), T(Text::titleConnecting));
    EXPECT_EQ(task().unansweredSends(), 1u) << "the new hello is still in flight";
    EXPECT_EQ(sockets.tasks.size(), 2u);
}

TEST_F(Service, TerminationStopsTheServiceWithoutStoringTheSwitch) {
    startRegistered();
    host->quit();
    EXPECT_EQ(view.terminateRequests, 1);
    host->terminate();
    // Quitting closes the connection just as pausing does, but the stored switch stays on, so the
    // next launch starts the service again.
    EXPECT_TRUE(prefs.values[PrefKey::service]);
    EXPECT_EQ(task().closeCode, 1001);
    EXPECT_EQ(desktops.alive, 0);
    EXPECT_EQ(title(), T(Text::titleOnline)) << "termination leaves the last status";
    // Nothing restarts the service once the program is quitting.
    loop.advance(60);
    EXPECT_EQ(sockets.tasks.size(), 1u);
}

TEST_F(Service, CopyIdPutsTheBareDeviceIdOnTheClipboard) {
    storeRecord(false);
    launch();
    host->copyID();
    ASSERT_TRUE(view.clipboard);
    // The clipboard gets the digits alone, without the label the window puts in front of them.
    EXPECT_EQ(*view.clipboard, SecurityTools::deviceID(kKey));
    EXPECT_TRUE(std::regex_match(*view.clipboard, std::regex("[1-9][0-9]{9}")));
}

TEST_F(Service, ReopenShowsTheWindowAgain) {
    launch();
    // Launch has already shown the window once, so the test looks for one more showing rather than
    // a fixed number.
    const int shows = view.windowShows;
    host->reopen();
    EXPECT_EQ(view.windowShows, shows + 1);
}

}  // namespace
}  // namespace rh::test

namespace rh::test {
namespace {

// A desktop that asks the owner (the portal's dialog): the status line says the dialog must be
// answered, then what was granted; a refusal, a failure or a missing portal pauses the service
// with its reason, without storing the switch, and lets the desktop go.
class DesktopAccessService : public HostFixture {
protected:
    // Early enough, because a desktop is not made until the service starts.
    DesktopAccessService() { desktops.asks = true; }
};

TEST_F(DesktopAccessService, TellsTheOwnerToAnswerTheDialogThenWhatWasGranted) {
    // A grant that is not remembered adds a further sentence to the status, expected in both
    // details below.
    desktops.remembers = false;
    startService();
    EXPECT_EQ(detail(), T(Text::connectingToRelay) + format(Text::desktopAsking, {"Wayland"}));
    EXPECT_TRUE(sockets.tasks.empty()) << "no controller comes in before the owner allows sharing";

    // The answer reaches the host through the main loop, and only then is the relay contacted.
    desktops.last->setAccess(DesktopAccess::granted);
    loop.runPending();
    ASSERT_EQ(sockets.tasks.size(), 1u);
    EXPECT_EQ(detail(), T(Text::connectingToRelay) + format(Text::desktopGranted, {"Wayland"}) +
                            T(Text::desktopNotRemembered));
    completeSends();
    deliver(ready());
    EXPECT_EQ(title(), T(Text::titleOnline));
    EXPECT_EQ(detail(), T(Text::registered) + format(Text::desktopGranted, {"Wayland"}) +
                            T(Text::desktopNotRemembered));
    EXPECT_EQ(desktops.alive, 1);
}

TEST_F(DesktopAccessService, ARefusalAFailureOrNoPortalPausesTheServiceWithItsReason) {
    const struct {
        DesktopAccess access;
        std::string detail;
    } cases[] = {
        {DesktopAccess::refused, T(Text::desktopRefused)},
        {DesktopAccess::failed, format(Text::desktopFailed, {"portal gone"})},
        {DesktopAccess::unavailable, T(Text::desktopNoPortal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        // A new host for each case, but over the same fakes: sockets pile up, and task() means the
        // newest.
        host = makeHost();
        startService();
        // Access is granted and the service registered first, so each case tests losing a desktop
        // already in use, not a refusal at the first dialog.
        desktops.last->setAccess(DesktopAccess::granted);
        loop.runPending();
        completeSends();
        deliver(ready());
        desktops.last->setAccess(c.access);
        loop.runPending();
        EXPECT_EQ(title(), T(Text::titlePaused));
        EXPECT_EQ(detail(), c.detail);
        EXPECT_FALSE(serviceOn());
        // The owner did not turn the switch off, so it stays on in the preferences, unlike after a
        // pause by hand.
        EXPECT_TRUE(prefs.values[PrefKey::service]) << "the next start asks again";
        EXPECT_EQ(desktops.alive, 0);
        EXPECT_EQ(task().closeCode, 1001);
    }
}

TEST_F(DesktopAccessService, ADesktopWithoutAPortalStopsAtOnce) {
    // The desktop has this state from the moment it is made, so the service stops without a later
    // change of access.
    desktops.initialAccess = DesktopAccess::unavailable;
    startService();
    EXPECT_EQ(detail(), T(Text::desktopNoPortal));
    EXPECT_FALSE(serviceOn());
    EXPECT_EQ(desktops.alive, 0);
}

}  // namespace
}  // namespace rh::test
