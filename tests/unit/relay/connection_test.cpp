/*
 * Takes the host through the life of a relay connection: opening it, sending the hello,
 * registering, and meeting bad messages, failures and silence. The fixture supplies the sockets,
 * the clock and the view, so a test plays the relay by delivering messages and then reads the
 * status texts and the host's state. Trouble ends in one of two ways: a protocol stop, after which
 * the service waits for the user, or a reconnect after a delay. Where a test completes something
 * on a socket task directly, it has to run the loop before the host's reaction can be checked.
 */
#include <gtest/gtest.h>

#include "tests/unit/relay/relay_fixture.h"

namespace rh::test {
namespace {

using Connection = RelayFixture;

TEST_F(Connection, OpensTheRelayAndSendsTheHelloFirst) {
    computerName.value = std::string(100, 'n');
    startService();
    ASSERT_EQ(sockets.tasks.size(), 1u);
    const auto& endpoint = task().endpoint;
    EXPECT_TRUE(endpoint.secure);
    EXPECT_EQ(endpoint.host, defaultRelayAddress().host);
    EXPECT_EQ(endpoint.port, 443);
    EXPECT_EQ(endpoint.target, "/browser/v2/socket");
    EXPECT_EQ(task().maximumMessageSize, 4096u);
    EXPECT_TRUE(task().resumed);
    EXPECT_EQ(task().receives, 1);
    EXPECT_EQ(host->statusText(), "正在连接");
    EXPECT_EQ(view.stateText, "正在连接中转服务器，尚未共享屏幕。");

    // The hello goes out at the start, without waiting for anything from the relay, and carries
    // only the first 80 of the 100 letters set as the computer name.
    ASSERT_EQ(task().sent.size(), 1u);
    const auto hello = task().sentJSON().at(0);
    EXPECT_EQ(hello["key"], kKey);
    EXPECT_EQ(hello["name"], std::string(80, 'n'));
    EXPECT_EQ(hello.size(), 6u);
}

TEST_F(Connection, LoopbackRelayOverrideIsUsed) {
    // Has to come before startService, which opens the connection with whatever relay is set by
    // then.
    host->setRelay(SecurityTools::relayOverride("ws://127.0.0.1:18785/browser/v2/socket"));
    startService();
    EXPECT_FALSE(task().endpoint.secure);
    EXPECT_EQ(task().endpoint.host, "127.0.0.1");
    EXPECT_EQ(task().endpoint.port, 18785);
}

TEST_F(Connection, ReadyWithTheDerivedIDRegisters) {
    startService();
    completeSends();
    deliver(ready());
    EXPECT_TRUE(host->relay().registered);
    EXPECT_FALSE(host->relay().watchdog);
    EXPECT_EQ(host->statusText(), "在线等待");
    EXPECT_EQ(view.stateText, "服务在线，等待设备 ID + 密码验证。尚未共享屏幕。");
    // One receive is armed at the start and another after "ready", which makes 2.
    EXPECT_EQ(task().receives, 2) << "the loop re-arms after each message";

    // A second "ready" changes nothing.
    deliver({{"type", "ready"}, {"deviceId", "0000000000"}});
    // The ID in this second "ready" would stop a service that is not yet registered; after
    // registration it is not acted on.
    EXPECT_TRUE(host->service().wanted);
    EXPECT_EQ(host->statusText(), "在线等待");
}

// A different ID, no ID and a numeric ID all end in the same stop, so a number is not converted to
// text for the comparison.
TEST_F(Connection, ReadyWithAWrongOrMissingIDStopsTheService) {
    startService();
    for (const auto& ready : {nlohmann::json{{"type", "ready"}, {"deviceId", "1234567890"}},
                              nlohmann::json{{"type", "ready"}},
                              nlohmann::json{{"type", "ready"}, {"deviceId", 1234567890}}}) {
        SCOPED_TRACE(ready.dump());
        // The row before ended in a protocol stop, so each row needs a running service again.
        restart();
        deliver(ready);
        expectProtocolStop("设备 ID 校验不一致（device-id-mismatch）。已暂停，请联系维护人员。");
    }
}

// A reconnect takes three things together: the code "registration-busy", a retry that is the
// boolean true, and no registration so far. Rows two to four each break one of them and stop the
// service under the code received. An unlisted or absent code is reported as "protocol".
TEST_F(Connection, RegistrationErrors) {
    struct Case {
        nlohmann::json message;
        bool registeredFirst;
        std::string outcome;  // empty: reconnect
    };
    const Case cases[] = {
        {{{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}, false, ""},
        {{{"type", "error"}, {"code", "registration-busy"}, {"retry", 1}}, false, "registration-busy"},
        {{{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}, true, "registration-busy"},
        {{{"type", "error"}, {"code", "busy"}, {"retry", true}}, false, "busy"},
        {{{"type", "error"}, {"code", "unheard-of"}}, false, "protocol"},
        {{{"type", "error"}, {"offer", 7}}, false, "protocol"},
    };
    startService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        restart();
        if (c.registeredFirst) deliver(ready());
        deliver(c.message);
        if (c.outcome.empty()) {
            EXPECT_TRUE(host->service().wanted);
            EXPECT_EQ(host->statusText(), "正在重连");
            EXPECT_EQ(view.stateText,
                      reconnectText("设备注册仍被上一条连接占用（registration-busy），正在等待释放。", 1));
        } else {
            expectProtocolStop("中转服务器拒绝注册或协议不兼容（" + c.outcome + "）。已暂停，请检查网络与服务版本。");
        }
    }
}

// The binary row holds valid JSON, so it is the frame kind that is refused. Read as text, it would
// be a "ready" without an ID and give the device-id-mismatch text instead. "[1]" is valid JSON
// too, but not an object.
TEST_F(Connection, InvalidInboundMessagesStopTheService) {
    const WebSocketMessage cases[] = {
        {WebSocketMessage::Kind::binary, R"({"type":"ready"})"},
        {WebSocketMessage::Kind::text, "[1]"},
        {WebSocketMessage::Kind::text, "not json"},
        // Longer than 4096 bytes: a transport that delivered it anyway meets the host's own check.
        {WebSocketMessage::Kind::text, R"({"type":"ready","pad":")" + std::string(4096, 'x') + "\"}"},
    };
    startService();
    for (const auto& message : cases) {
        SCOPED_TRACE(message.data.substr(0, 40));
        restart();
        deliverRaw(message);
        expectProtocolStop("中转服务器发送了无效消息（protocol-message）。已暂停服务。");
    }
}

TEST_F(Connection, AMessageOfExactly4096BytesIsHandled) {
    startRegistered();
    nlohmann::json message = {{"type", "ready"}, {"pad", ""}};
    // The dump with an empty pad gives the size of everything else, and each 'x' adds exactly one
    // byte because it needs no escaping. Once registered, a further "ready" has no effect, so only
    // the size could stop the service here.
    message["pad"] = std::string(4096 - message.dump().size(), 'x');
    ASSERT_EQ(message.dump().size(), 4096u);
    deliver(message);
    EXPECT_TRUE(host->service().wanted);
    EXPECT_EQ(host->statusText(), "在线等待");
}

// A numeric type and an absent one are handled like a name the host does not know.
TEST_F(Connection, UnknownTypesStopTheService) {
    startService();
    for (const auto& message : {nlohmann::json{{"type", "hello"}}, nlohmann::json{{"type", 3}},
                                nlohmann::json{{"offer", "x"}}}) {
        SCOPED_TRACE(message.dump());
        restart();
        deliver(message);
        expectProtocolStop("中转服务器协议不兼容（protocol-type）。已暂停服务。");
    }
}

TEST_F(Connection, OffersBeforeRegistrationGetNoChallenge) {
    startService();
    completeSends();
    deliver({{"type", "offer"}, {"offer", std::string(32, '1')}, {"nonce", std::string(64, '2')}});
    EXPECT_FALSE(host->pairing().pairing);
    // The one message is the hello. The offer itself is well formed, so it is the missing
    // registration that keeps it from being answered or its nonce from being remembered.
    EXPECT_EQ(task().sent.size(), 1u);
    EXPECT_TRUE(host->pairing().seenNonces.empty());
}

TEST_F(Connection, ReceiveFailureReconnects) {
    startRegistered();
    task().failReceive();
    loop.runPending();
    EXPECT_EQ(host->statusText(), "正在重连");
    EXPECT_EQ(view.stateText, reconnectText("与中转服务器的连接已中断。", 1));
    EXPECT_FALSE(host->relay().registered);
    // The first retry waits one second, after which a second socket is opened.
    loop.advance(1);
    EXPECT_EQ(sockets.tasks.size(), 2u);
    EXPECT_EQ(host->statusText(), "正在重连") << "retryIndex is no longer 0";
}

TEST_F(Connection, WatchdogReconnectsWhenReadyNeverComes) {
    startService();
    completeSends();
    // The two steps add up to 15 seconds and pin the deadline from both sides: nothing at 14.999,
    // a reconnect at 15. The hello's send was completed first, so only "ready" is outstanding.
    loop.advance(14.999);
    EXPECT_EQ(host->statusText(), "正在连接");
    loop.advance(0.001);
    EXPECT_EQ(host->statusText(), "正在重连");
    EXPECT_EQ(view.stateText, reconnectText("中转服务器没有完成注册。", 1));
}

// On a live connection a failed send or ping leads to a reconnect and an unknown type to a stop.
// Coming from a replaced connection, none of them may touch the new one.
TEST_F(Connection, LateCompletionsOfAnOldConnectionChangeNothing) {
    startService();
    deliver(ready());  // the hello's send is still unanswered
    loop.advance(20);  // and a ping goes out
    // Keeps hold of the first task, since after the restart the last entry in sockets.tasks is the
    // new connection.
    auto old = sockets.tasks.back();
    ASSERT_EQ(old->pings.size(), 1u);
    ASSERT_TRUE(old->pendingReceive);

    host->toggleService();  // pause
    host->toggleService();  // start again: a new connection and epoch
    ASSERT_EQ(sockets.tasks.size(), 2u);
    // Read after the restart, so a later change could only come from the old connection's
    // completions.
    const auto epoch = host->service().generation;

    old->completeSend(std::string("broken pipe"));
    old->answerPing(std::string("connection lost"));
    old->deliverJSON({{"type", "hello"}});  // a protocol stop on a live connection
    loop.runPending();
    EXPECT_TRUE(host->service().wanted);
    EXPECT_EQ(host->service().generation, epoch);
    EXPECT_EQ(host->statusText(), "正在连接");
    EXPECT_TRUE(host->relay().sending) << "the new hello is still in flight";
}

}  // namespace
}  // namespace rh::test
