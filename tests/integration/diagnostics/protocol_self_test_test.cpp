/*
 * Plays the far end of the host's protocol self-test and checks what it prints, how it fails and
 * how it closes its socket. The in-process cases run the self-test on a second thread against a
 * TestRelay, while the test thread acts as relay and controller, mostly through a script whose
 * hook can alter a message at a named step. The last two cases start the real program with
 * --protocol-self-test, one against TestRelay and one through the relay program. Order matters
 * throughout, since each side waits for the other: hello, ready, offer, challenge, authenticate,
 * consent, accepted, input.
 */
#include "diagnostics/protocol_self_test.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "texts/host_error.h"
#include "platform/linux/net/beast_websocket.h"
#include "tests/integration/server/relay_program.h"
#include "tests/support/controller_messages.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"
#include "tests/support/websocket_client.h"

namespace rh::test {
namespace {

// Joins 32 copies of the synthetic host's key piece, so that the tests can predict both the key in
// the hello and the device ID derived from it.
std::string syntheticKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) key += SyntheticHost::keyPiece;
    return key;
}

// Plays the relay and a test controller through one whole exchange; `tamper` may change the
// message about to be sent at a named step (or answer false to stop the script there).
struct Script {
    // Gets the message by reference just before it is sent, so a change made here reaches the
    // host. Answering false ends run() at that step and leaves the connection open; the default
    // lets each message through unchanged.
    std::function<bool(const std::string& step, nlohmann::json& message)> tamper =
        [](const std::string&, nlohmann::json&) { return true; };

    // The assertion on the hello returns from run() only, so the caller still goes on to collect
    // the self-test's own failure. Later receives that bring nothing return without a complaint,
    // because a tampered step is meant to make the host stop answering.
    void run(RelayConnection& relay) {
        auto hello = relay.receiveJSON(std::chrono::seconds(60));  // after the host derived its verifier
        ASSERT_TRUE(hello);
        // Compares whole objects, so a member too many in the hello fails just as a missing one
        // does.
        EXPECT_EQ(*hello, (nlohmann::json{{"role", "agent-v2"},
                                          {"key", syntheticKey()},
                                          {"name", "SYNTHETIC TEST · NO DESKTOP"},
                                          {"passwordSet", true}}));
        nlohmann::json ready = {{"type", "ready"}, {"deviceId", SecurityTools::deviceID(syntheticKey())}};
        if (!tamper("ready", ready) || !relay.sendJSON(ready)) return;
        const std::string offer = randomOfferID();
        const std::string nonce = randomNonce();
        nlohmann::json offerMsg = offerMessage(offer, nonce);
        if (!tamper("offer", offerMsg) || !relay.sendJSON(offerMsg)) return;
        auto challenge = relay.receiveJSON();
        // Nothing received here usually follows from a spoilt ready or offer. The reason is not
        // judged in the script: runAgainst takes it from the self-test's exception.
        if (!challenge) return;
        EXPECT_EQ((*challenge)["salt"], "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c");
        EXPECT_EQ((*challenge)["iterations"], 600000);
        // The proof depends on the challenge just received and on this script's nonce, so it
        // cannot be prepared earlier. The builder may return nothing, which must be ruled out
        // before tamper is given the message.
        auto authenticate = authenticateMessage(*challenge, SyntheticHost::password, nonce);
        if (!authenticate || !tamper("authenticate", *authenticate) || !relay.sendJSON(*authenticate)) return;
        auto consent = relay.receiveJSON();
        if (!consent) return;
        EXPECT_EQ(*consent, (nlohmann::json{{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", true}}));
        nlohmann::json accepted = {{"type", "accepted"}, {"offer", offer}, {"control", true}};
        if (!tamper("accepted", accepted) || !relay.sendJSON(accepted)) return;
        nlohmann::json input = {{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.25}};
        if (!tamper("input", input)) return;
        // The result of this send is not looked at, since no later step of the script depends on
        // it.
        relay.sendJSON(input);
    }
};

// What one in-process run left behind. An empty failure means the self-test returned normally;
// closeCode stays empty if no connection was accepted.
struct Outcome {
    std::string output;
    std::optional<std::string> failure;
    std::optional<std::uint16_t> closeCode;
};

// The self-test needs a thread of its own because it blocks on messages that the script sends from
// this one. It uses relay, sockets and out by reference. They are declared before the future,
// whose destructor waits for the task, so they outlive it even when this function is left early.
Outcome runAgainst(Script script, double deadline = 60) {
    TestRelay relay;
    BeastWebSocketFactory sockets;
    std::ostringstream out;
    auto test = std::async(std::launch::async, [&]() -> std::optional<std::string> {
        try {
            runProtocolSelfTest(SecurityTools::relayOverride(relay.url()), sockets, out, deadline);
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    });
    Outcome outcome;
    if (auto connection = relay.accept()) {
        script.run(*connection);
        // The close code is awaited while the connection is still in scope; it is gone by the time
        // the future is read.
        outcome.closeCode = connection->clientCloseCode(std::chrono::seconds(10));
    }
    outcome.failure = test.get();
    // Read only after get() has returned, when the other thread has finished writing to the
    // stream.
    outcome.output = out.str();
    return outcome;
}

TEST(ProtocolSelfTest, PassesAWholeExchangeAndPrintsItsProgress) {
    const Outcome outcome = runAgainst(Script{});
    EXPECT_EQ(outcome.failure, std::nullopt);
    // The complete text is compared, so a changed word, an extra line or a different order of the
    // progress lines fails the test.
    EXPECT_EQ(outcome.output, "SYNTHETIC HOST READY deviceId=" + SecurityTools::deviceID(syntheticKey()) +
                                  "; no Keychain, capture or input injection\n"
                                  "SYNTHETIC AUTHENTICATION ACCEPTED; waiting for one bounded input (never injected)\n"
                                  "SYNTHETIC INPUT ECHO kind=move (validated, not injected)\n"
                                  "Native loopback protocol self-test passed.\n");
    // 1000 is WebSocket's code for a normal closure.
    EXPECT_EQ(outcome.closeCode, 1000);
}

// Each case spoils one message and names the failure expected from it. The steps before it go out
// untouched, so arriving at that text also shows that the earlier messages were accepted.
TEST(ProtocolSelfTest, FailsOnTheFirstMessageThatDoesNotFit) {
    struct Case {
        // Has to equal a step name used by Script. With any other name nothing would be changed,
        // the exchange would pass, and the missing failure would fail the case.
        std::string step;
        std::function<void(nlohmann::json&)> change;
        std::string failure;
    };
    // The input step serves several cases because the host is by then authenticated and waiting,
    // so the whole message can be swapped. An error without a code is reported as "protocol", one
    // with a code shows it ("busy"), a numeric type counts as incompatible, and a further offer at
    // this point is refused although it is freshly made.
    const Case cases[] = {
        {"ready", [](nlohmann::json& m) { m["deviceId"] = "1234567890"; }, "合成设备 ID 不一致。"},
        {"offer", [](nlohmann::json& m) { m["nonce"] = std::string(63, 'a'); }, "合成 offer 无效。"},
        {"authenticate", [](nlohmann::json& m) { m["proof"] = std::string(64, '0'); }, "合成密码证明校验失败。"},
        {"accepted", [](nlohmann::json& m) { m["control"] = false; }, "合成 accepted 无效。"},
        {"input", [](nlohmann::json& m) { m = {{"type", "input"}, {"kind", "scroll"}, {"dy", 10.5}}; },
         "合成输入无效或未认证。"},
        {"input", [](nlohmann::json& m) { m = {{"type", "error"}}; }, "合成中转服务错误：protocol"},
        {"input", [](nlohmann::json& m) { m = {{"type", "error"}, {"code", "busy"}}; }, "合成中转服务错误：busy"},
        {"input", [](nlohmann::json& m) { m = {{"type", "viewer-left"}}; }, "合成控制端在测试输入前断开。"},
        {"input", [](nlohmann::json& m) { m = {{"type", 7}}; }, "合成中转协议不兼容。"},
        {"input", [](nlohmann::json& m) { m = {{"type", "offer"}, {"offer", randomOfferID()}, {"nonce", randomNonce()}}; },
         "合成 offer 无效。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        Script script;
        // Answers true even after changing the message, because the spoilt version must actually
        // be sent. The captures by reference hold, since runAgainst finishes within this round of
        // the loop.
        script.tamper = [&](const std::string& step, nlohmann::json& message) {
            if (step == c.step) c.change(message);
            return true;
        };
        const Outcome outcome = runAgainst(script);
        EXPECT_EQ(outcome.failure, c.failure);
        // The host closes normally after a failure too, so the close code does not tell a failed
        // run from a passed one; the exception text does.
        EXPECT_EQ(outcome.closeCode, 1000);
    }
}

TEST(ProtocolSelfTest, RefusesMessagesOfTheWrongFormAndTimesOut) {
    Script binary;
    // Stops the script once the hello has been read, so the relay falls silent. Only the timeout
    // run at the end uses it.
    binary.tamper = [](const std::string& step, nlohmann::json&) { return step != "ready"; };
    {
        // Script sends JSON only, so the binary frame needs a relay and a self-test thread set up
        // by hand.
        TestRelay relay;
        BeastWebSocketFactory sockets;
        std::ostringstream out;
        auto test = std::async(std::launch::async, [&]() -> std::string {
            try {
                runProtocolSelfTest(SecurityTools::relayOverride(relay.url()), sockets, out, 60);
                return "";
            } catch (const std::exception& error) {
                return error.what();
            }
        });
        auto connection = relay.accept();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->receiveJSON(std::chrono::seconds(60)));  // after the host derived its verifier
        connection->sendBinary("\x01\x02");
        EXPECT_EQ(test.get(), "测试消息格式无效。");
    }
    // A relay that never answers: the deadline ends the test.
    const Outcome silent = runAgainst(binary, 1.5);
    // The text is the same whatever deadline was passed: this run ends after 1.5 seconds and still
    // speaks of 60.
    EXPECT_EQ(silent.failure, "60 秒合成测试超时。");
}

TEST(ProtocolSelfTest, TheProgramModePassesAndRefusesForeignAddresses) {
    TestRelay relay;
    ChildProcess::Options options;
    options.captureStdout = true;
    // exec puts the program in the shell's place, so the status read later is the program's own,
    // and 2>&1 brings its error output into the captured stream.
    ChildProcess program({"sh", "-c", "exec '" RH_BINARY "' --protocol-self-test '" + relay.url() + "' 2>&1"},
                         options);
    auto connection = relay.accept(std::chrono::seconds(30));
    ASSERT_TRUE(connection);
    Script{}.run(*connection);
    std::vector<std::string> lines;
    while (auto line = program.readLine(30)) lines.push_back(*line);
    EXPECT_EQ(program.wait(30), 0);
    // Must stop the test when it fails, because back() on an empty vector is undefined.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "Native loopback protocol self-test passed.");

    // Only the query string differs from the address accepted above. The port is the live relay's,
    // so an attempt to connect would be noticed below.
    ChildProcess refused({"sh", "-c", "exec '" RH_BINARY "' --protocol-self-test '" + relay.url() + "?key=bad' 2>&1"},
                         options);
    EXPECT_EQ(refused.readLine(30),
              "Synthetic protocol test failed: --relay 仅允许受控本地测试：ws://127.0.0.1:<端口>/browser/v2/socket。");
    EXPECT_EQ(refused.wait(30), 1);
    EXPECT_FALSE(relay.accept(std::chrono::milliseconds(300))) << "a refused address never connects";
}

// The program mode against the remote-relay program, with a controller that knows the test
// password: the relay takes the synthetic host's four-member hello and settles for pictures
// without acknowledgements.
TEST(ProtocolSelfTest, TheProgramModePassesThroughTheRelayProgram) {
    RelayProgram relay;
    ChildProcess::Options options;
    options.captureStdout = true;
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/browser/v2/socket";
    ChildProcess program({"sh", "-c", "exec '" RH_BINARY "' --protocol-self-test '" + url + "' 2>&1"}, options);
    const std::string deviceId = SecurityTools::deviceID(syntheticKey());
    // The controller connects only after this line has been read, so the host has announced itself
    // before its device ID is asked for.
    ASSERT_EQ(program.readLine(60).value_or("<nothing>"),
              "SYNTHETIC HOST READY deviceId=" + deviceId + "; no Keychain, capture or input injection")
        << relay.log();

    auto controller = WebSocketClient::connect(relay.port(), "/browser/v2/controller");
    ASSERT_TRUE(controller);
    const std::string nonce = randomNonce();
    controller->sendJSON(connectMessage(deviceId, nonce));
    const auto challenge = controller->receiveJSON(std::chrono::seconds(30));
    ASSERT_TRUE(challenge);
    ASSERT_EQ((*challenge)["type"], "challenge") << *challenge;
    // The relay hands the controller the challenge without the offer, and puts the offer and the
    // nonce back into what it forwards to the host.
    ASSERT_TRUE((*challenge)["salt"].is_string() && (*challenge)["iterations"].is_number_integer()) << *challenge;
    // The controller computes its proof from the nonce it chose itself and needs no offer. The
    // types were checked above because get() throws on a mismatch.
    controller->sendJSON({{"type", "authenticate"},
                          {"proof", controllerProof(SyntheticHost::password, (*challenge)["salt"].get<std::string>(),
                                                    (*challenge)["iterations"].get<int>(), nonce)}});
    EXPECT_EQ(controller->receiveJSON(std::chrono::seconds(30)),
              (nlohmann::json{{"type", "consent"}, {"allow", true}, {"control", true}}));
    EXPECT_EQ(controller->receiveJSON(),
              (nlohmann::json{{"type", "accepted"}, {"control", true}, {"frameAck", false}, {"streamQuality", "hd"}}));
    EXPECT_EQ(program.readLine(30).value_or("<nothing>"),
              "SYNTHETIC AUTHENTICATION ACCEPTED; waiting for one bounded input (never injected)");
    // Sent only after the program has said that it waits for an input.
    controller->sendJSON({{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.25}});
    EXPECT_EQ(program.readLine(30).value_or("<nothing>"), "SYNTHETIC INPUT ECHO kind=move (validated, not injected)");
    EXPECT_EQ(program.readLine(30).value_or("<nothing>"), "Native loopback protocol self-test passed.");
    EXPECT_EQ(program.wait(30), 0) << relay.log();
}

}  // namespace
}  // namespace rh::test
