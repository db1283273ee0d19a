/*
 * Runs a HostController through the real WebSocket client against a relay inside the test process,
 * from registration through pairing to the ways a connection ends. The fixture is itself the fake
 * platform, so the tests reach the host's stored secrets, preferences, view and loop directly.
 * Each fixture test calls start() and then registerHost() before it does anything else, because
 * the later steps use the accepted connection. Host work advances only while the test runs the
 * loop, which pump() and next() do as they wait. The TLS test builds the same world by hand, with
 * a relay whose certificate is not trusted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/host_controller.h"
#include "platform/linux/net/beast_websocket.h"
#include "tests/support/fake_host_platform.h"
#include "tests/support/test_relay.h"
#include "tests/support/owner_text.h"

namespace rh::test {
namespace {

const std::string kPassword = "correct horse 岚舟";

// The host with the real WebSocket client against the test relay. Time stays virtual: only the
// socket's completions are waited for, never a timer.
class HostConnection : public ::testing::Test, protected FakeHostPlatform {
protected:
    // The salt and verifier are made once and shared by the suite's tests, so the password is
    // turned into a verifier a single time. The 16 salt bytes are kept as hex text, which is the
    // form the challenge is later compared with.
    static void SetUpTestSuite() {
        salt_ = SecurityTools::hex(SecurityTools::random(16));
        verifier_ = SecurityTools::hex(SecurityTools::verifier(kPassword, *SecurityTools::bytes(salt_, 16)));
    }

    void start(bool unattended = true) {
        // Credentials and preferences are stored before launch(), so that the host finds them when
        // it starts.
        secrets.item = Credentials{key, salt_, verifier_}.toJSON();
        prefs.values[PrefKey::service] = true;
        prefs.values[PrefKey::unattended] = unattended;
        host->setRelay(SecurityTools::relayOverride(relay.url()));
        host->launch();
        connection = relay.accept();
        ASSERT_TRUE(connection);
    }

    // Runs the main loop's posted work until `done` holds or a few seconds passed.
    template <typename Pred>
    bool pump(Pred done) {
        // The deadline uses the real clock, since the socket works in real time; the loop's own
        // time moves only through advance().
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            loop.runPending();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // The relay's next message, while the host's loop keeps running.
    std::optional<nlohmann::json> next() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            loop.runPending();
            // The wait is kept to 10 ms so that the loop gets its turn again. A single long wait
            // would stall a host whose next message depends on posted work.
            if (auto message = connection->receiveJSON(std::chrono::milliseconds(10))) return message;
        }
        return std::nullopt;
    }

    // Plays the relay's half of the registration: takes the hello, answers with the device ID
    // derived from the same key, and waits until the host shows itself as registered.
    void registerHost() {
        auto hello = next();
        ASSERT_TRUE(hello);
        EXPECT_EQ((*hello)["key"], key);
        // The exact field count makes an added or dropped hello field fail here.
        EXPECT_EQ(hello->size(), 6u);
        ASSERT_TRUE(connection->sendJSON({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(key)}}));
        ASSERT_TRUE(pump([&] { return host->status().detail == T(Text::registered); }));
        EXPECT_EQ(host->status().title, T(Text::titleOnline));
    }

    // Offer, challenge and proof; answers the consent the host sent.
    nlohmann::json authenticate(const std::string& offer) {
        // The nonce goes into both the offer and the proof; a different one in either place would
        // give a proof that does not match.
        const std::string nonce = randomNonce();
        EXPECT_TRUE(connection->sendJSON(offerMessage(offer, nonce)));
        auto challenge = next();
        EXPECT_TRUE(challenge);
        // ASSERT macros need a function returning void, so this helper returns by hand before the
        // challenge is dereferenced. Callers then see an empty JSON value.
        if (!challenge) return {};
        EXPECT_EQ((*challenge)["salt"], salt_);
        EXPECT_EQ((*challenge)["iterations"], 600000);
        // The JSON library compares 600000.0 and 600000 as equal, so the integer type needs its
        // own check.
        EXPECT_TRUE((*challenge)["iterations"].is_number_integer());
        auto answer = authenticateMessage(*challenge, kPassword, nonce);
        EXPECT_TRUE(answer && connection->sendJSON(*answer));
        auto consent = next();
        return consent.value_or(nlohmann::json{});
    }

    static inline std::string salt_;
    static inline std::string verifier_;
    // A new fixture object is built for each test, so each one registers under a fresh key.
    const std::string key = randomHex(32);

    // Members are destroyed in reverse order: the host goes before the socket factory it holds a
    // pointer to, and the relay goes last of these. The platform base is built before them, which
    // lets makeHost run in an initializer, and outlives them.
    TestRelay relay;
    BeastWebSocketFactory webSockets;
    std::unique_ptr<HostController> host = makeHost({.sockets = &webSockets});
    std::shared_ptr<RelayConnection> connection;
};

// With unattended access on, the first answer to a valid proof is already the consent, and no
// owner has to be asked.
TEST_F(HostConnection, RegistersAndPairsUpToAcceptance) {
    start();
    registerHost();
    const std::string offer = randomOfferID();
    const auto consent = authenticate(offer);
    EXPECT_EQ(consent, (nlohmann::json{{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", false}}));
    ASSERT_TRUE(pump([&] { return host->status().title == T(Text::titleEstablishing); }));

    // The host stays at the establishing title until this message; its frameAck flag has to turn
    // up in the capture settings.
    ASSERT_TRUE(connection->sendJSON({{"type", "accepted"}, {"offer", offer}, {"control", false}, {"frameAck", true}}));
    ASSERT_TRUE(pump([&] { return host->status().title == T(Text::titleConnected); }));
    EXPECT_EQ(host->status().title, T(Text::titleConnected));
    ASSERT_EQ(captures.captures.size(), 1u);
    EXPECT_TRUE(captures.last().settings.frameAck);

    // The owner ends it: the controller is told.
    host->endViewer();
    auto refusal = next();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, (nlohmann::json{{"type", "consent"}, {"offer", offer}, {"allow", false}, {"control", false}}));
    EXPECT_EQ(captures.last().stops, 1);
}

TEST_F(HostConnection, AnOversizedMessageReconnects) {
    start();
    registerHost();
    // Well-formed JSON whose padding alone is 4097 characters, so it is the length that ends the
    // connection.
    ASSERT_TRUE(connection->sendText(R"({"type":"ready","pad":")" + std::string(4097, 'x') + "\"}"));
    ASSERT_TRUE(pump([&] { return host->status().title == T(Text::titleReconnecting); }));
    EXPECT_EQ(view.stateText, "与中转服务器的连接已中断。 已停止画面和输入，1 秒后自动重连。可随时暂停。");
    EXPECT_EQ(view.controls.toggleTitle, T(Text::pauseService));

    // One virtual second is the delay the status text announced, so the retry falls due without a
    // real wait.
    loop.advance(1);
    auto again = relay.accept();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->receiveJSON()) << "the new connection starts with its hello";
}

TEST_F(HostConnection, ABinaryMessageStopsTheService) {
    start();
    registerHost();
    // The explicit length keeps the leading zero byte; read as a C string, the literal would end
    // up empty.
    ASSERT_TRUE(connection->sendBinary(std::string("\x00\x01", 2)));
    ASSERT_TRUE(pump([&] { return host->status().title == T(Text::titleServiceError); }));
    EXPECT_EQ(view.stateText, T(Text::protocolMessage));
    // start() had switched this preference on, so the host itself turned it off.
    EXPECT_FALSE(prefs.values[PrefKey::service]);
    EXPECT_EQ(connection->clientCloseCode(), 1001);
    // A virtual minute lets a scheduled retry fall due, and the short real wait then gives its
    // connection time to show up.
    loop.advance(60);
    EXPECT_FALSE(relay.accept(std::chrono::milliseconds(200))) << "nothing reconnects after a protocol stop";
}

TEST_F(HostConnection, TheRelayClosingMidPairingReconnects) {
    // Without unattended access the same proof leads to a waiting message and one alert for the
    // owner, instead of a consent.
    start(false);
    registerHost();
    const auto consent = authenticate(randomOfferID());
    EXPECT_EQ(consent["type"], "awaiting-consent");
    ASSERT_TRUE(pump([&] { return host->status().title == T(Text::titleAwaitingOwner); }));
    ASSERT_EQ(view.alerts.size(), 1u);

    ASSERT_TRUE(connection->close(4000));
    ASSERT_TRUE(pump([&] { return host->status().title == T(Text::titleReconnecting); }));
    EXPECT_TRUE(view.alerts.empty()) << "the owner's question went with the pairing";
    EXPECT_TRUE(view.alerts.empty()) << "the owner's alert is withdrawn";
    loop.advance(1);
    EXPECT_TRUE(relay.accept());
}

TEST(HostConnectionTls, ARelayWithAnUntrustedCertificateIsNeverReached) {
    TestRelay relay(TestRelay::Options{true});
    FakeHostPlatform world;
    BeastWebSocketFactory webSockets;
    auto host = world.makeHost({.sockets = &webSockets});
    world.secrets.item = Credentials{randomHex(32), randomHex(16), randomHex(32)}.toJSON();
    world.prefs.values[PrefKey::service] = true;
    host->setRelay(RelayAddress{relay.url(), "wss", "127.0.0.1", relay.port(), "/browser/v2/socket"});
    host->launch();

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The same waiting loop as pump(), which belongs to the fixture. It ends on the deadline too,
    // so the title is checked again afterwards.
    while (host->status().title != T(Text::titleReconnecting) && std::chrono::steady_clock::now() < end) {
        world.loop.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(host->status().title, T(Text::titleReconnecting));
    // The owner reads why: the certificate, not a lost connection.
    EXPECT_EQ(world.view.stateText,
              "中转服务器的证书未通过验证（self-signed certificate），未注册。 已停止画面和输入，1 秒后自动重连。可随时暂停。");
    // The relay has no connection to hand out, so no hello carrying the host's key got through.
    EXPECT_FALSE(relay.accept(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace rh::test
