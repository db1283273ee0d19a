/*
 * Drives a RelayConnection through its life against a fake socket and a virtual clock: hello,
 * registration, message dispatch, heartbeat, send queue, media and end. A test plays the relay by
 * delivering messages and completing sends and pings, while RecordingDelegate turns each callback
 * into a line of text to compare. Time moves only as the test advances the loop, so limits of 15
 * and 20 seconds cost no waiting. Tests of anything past registration begin with registerNow. An
 * end reported to the delegate destroys the connection, so a test that goes on must register a new
 * one.
 */
#include "relay/relay_connection.h"

#include <gtest/gtest.h>

#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/support/fake_websocket.h"
#include "tests/support/owner_text.h"
#include "tests/support/relay_player.h"
#include "tests/support/virtual_main_loop.h"

namespace rh::test {
namespace {

// The device ID is derived from this key, so a first "ready" has to carry
// SecurityTools::deviceID(kKey) to register the connection.
const std::string kKey(64, 'a');

std::string orDash(const std::optional<std::string>& text) { return text.value_or("-"); }

// Records what the connection reports, in order, as one line per event.
class RecordingDelegate final : public RelayConnection::Delegate {
public:
    void registered() override { events.push_back("registered"); }
    void offerReceived(const protocol::OfferMessage& m) override {
        events.push_back("offer " + m.offer + " " + m.nonce);
    }
    // Nonce and proof may be absent while the offer may not: an answer without a usable proof
    // still arrives, and reads as its offer followed by two dashes.
    void authenticateReceived(const protocol::AuthenticateMessage& m) override {
        events.push_back("authenticate " + m.offer + " " + orDash(m.nonce) + " " + orDash(m.proof));
    }
    // The stream is a variant: when it holds no StreamTerms, get_if gives null and the line ends
    // in "refused". With terms, the video part decides between "video" and "pictures".
    void acceptedReceived(const protocol::AcceptedMessage& m) override {
        const auto* terms = std::get_if<protocol::StreamTerms>(&m.stream);
        events.push_back("accepted " + m.offer + (m.control ? " control" : " view") +
                         (terms ? (terms->video ? " video" : " pictures") : " refused"));
    }
    void frameAckReceived(const std::string& offer, std::uint64_t sequence) override {
        events.push_back("frame-ack " + offer + " " + std::to_string(sequence));
    }
    // Dumps the whole event, so that a test also sees members beyond offer and kind, such as "key"
    // or "pad", come through unchanged.
    void inputReceived(const protocol::InputMessage& m) override {
        events.push_back("input " + orDash(m.offer) + " " + orDash(m.kind) + " " + m.event.dump());
    }
    void pairingGone(const std::string& offer) override { events.push_back("gone " + offer); }
    void transportFailed(const std::string& reason) override {
        events.push_back("transport " + reason);
        // Runs after the line is recorded, because it destroys the connection that is making this
        // call. It is empty until open() sets it, and calling an empty std::function would throw.
        if (onEnd) onEnd();
    }
    void protocolFault(const std::string& text) override {
        events.push_back("protocol " + text);
        if (onEnd) onEnd();
    }
    std::vector<std::string> events;
    std::function<void()> onEnd;  // what the owner does when the connection ends
};

// What the connection runs on, made before the player that drives it.
struct RelayWorld {
    VirtualMainLoop loop;
    FakeWebSocketFactory sockets;
};

// Bases are built in the order listed, so loop and sockets exist before RelayPlayer is given
// references to them. They also outlive the members below, and the connection uses both until it
// is destroyed.
class RelayConnectionTest : public ::testing::Test, public RelayWorld, public RelayPlayer {
public:
    RelayConnectionTest() : RelayPlayer(loop, sockets) {}
    // Starts a connection that has not registered yet; a missing name becomes "Linux". The onEnd
    // set here destroys the connection from inside its own callback, so RelayConnection must not
    // touch its members after reporting transportFailed or protocolFault.
    void open(std::optional<std::string> name = std::string("Studio")) {
        RelayConnection::Settings settings{SecurityTools::relayOverride("ws://127.0.0.1:18785/browser/v2/socket"),
                                           kKey, SecurityTools::deviceID(kKey), name.value_or("Linux")};
        connection = std::make_unique<RelayConnection>(loop, sockets, settings, delegate);
        // As the host does: an ended connection is let go at once.
        delegate.onEnd = [this] { connection.reset(); };
    }
    // Brings a new connection to the registered state and forgets the "registered" event, so that
    // only() later sees just what the test causes. A failed ASSERT here leaves this helper alone:
    // the calling test runs on.
    void registerNow() {
        open();
        completeSends();
        deliver({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}});
        ASSERT_TRUE(connection->registered());
        delegate.events.clear();
    }
    // The one event reported since the last call.
    std::string only() {
        // The count check is not fatal, so the empty case is handled below to keep back() valid.
        // With several events the last is returned, and all are cleared either way.
        EXPECT_EQ(delegate.events.size(), 1u);
        const std::string event = delegate.events.empty() ? "" : delegate.events.back();
        delegate.events.clear();
        return event;
    }

    RecordingDelegate delegate;
    // Declared after the delegate and therefore destroyed before it, so the delegate is still
    // there while the connection shuts down.
    std::unique_ptr<RelayConnection> connection;
};

// Sends are not completed here, so the socket holds exactly what leaves before any answer: the
// hello and nothing else. The name of 80 characters goes out whole.
TEST_F(RelayConnectionTest, OpensTheSocketAndSendsTheHelloFirst) {
    open(std::string(80, 'n'));
    ASSERT_EQ(sockets.tasks.size(), 1u);
    EXPECT_FALSE(task().endpoint.secure);
    EXPECT_EQ(task().endpoint.host, "127.0.0.1");
    EXPECT_EQ(task().endpoint.port, 18785);
    EXPECT_EQ(task().endpoint.target, "/browser/v2/socket");
    EXPECT_EQ(task().maximumMessageSize, 4096u);
    EXPECT_TRUE(task().started);
    // One receive is already armed before the relay has said anything; without it the "ready"
    // could not be read.
    EXPECT_EQ(task().receives, 1);
    ASSERT_EQ(task().sent.size(), 1u);
    const auto hello = task().sentJSON().at(0);
    EXPECT_EQ(hello, protocol::hello(kKey, std::string(80, 'n')));
    EXPECT_FALSE(connection->registered());
}

TEST_F(RelayConnectionTest, ReadyWithTheDerivedIdRegistersOnce) {
    open();
    completeSends();
    deliver({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}});
    EXPECT_TRUE(connection->registered());
    EXPECT_EQ(only(), "registered");
    // The first receive was armed on opening, the second after "ready" was handled.
    EXPECT_EQ(task().receives, 2) << "the loop re-arms after each message";
    // The watchdog is gone with the registration; a second "ready" changes nothing.
    loop.advance(16);
    // The 16 seconds just passed lie beyond the watchdog's 15 but short of the 20 after which the
    // first ping leaves, so a transport event here would point to the watchdog.
    deliver({{"type", "ready"}, {"deviceId", "0000000000"}});
    for (const auto& event : delegate.events) EXPECT_NE(event.rfind("transport", 0), 0u) << event;
}

// Everything that ends the connection for a fault of the relay or of the transport, with the text
// the owner reads.
TEST_F(RelayConnectionTest, FaultsEndTheConnectionWithTheirText) {
    // Most faults are protocol events. A busy registration is a transport event only if "retry" is
    // the boolean true and the connection has not registered yet; the number 1, or the same error
    // after registering, is a refusal. A known code is named in the text, while an unknown or
    // missing one is shown as "protocol".
    const std::string refused = format(Text::registrationRefused, {"busy"});
    const struct {
        const char* name;
        bool registerFirst;
        // Takes the fixture as an argument, because these captureless lambdas have to reach its
        // socket, loop and deliver helpers.
        std::function<void(RelayConnectionTest&)> act;
        std::string event;
    } cases[] = {
        {"wrong device ID", false, [](auto& t) { t.deliver({{"type", "ready"}, {"deviceId", "1234567890"}}); },
         "protocol " + T(Text::deviceIdMismatch)},
        {"missing device ID", false, [](auto& t) { t.deliver({{"type", "ready"}}); },
         "protocol " + T(Text::deviceIdMismatch)},
        {"numeric device ID", false, [](auto& t) { t.deliver({{"type", "ready"}, {"deviceId", 1234567890}}); },
         "protocol " + T(Text::deviceIdMismatch)},
        {"registration busy, retry", false,
         [](auto& t) { t.deliver({{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}); },
         "transport " + T(Text::registrationBusy)},
        {"registration busy, retry as a number", false,
         [](auto& t) { t.deliver({{"type", "error"}, {"code", "registration-busy"}, {"retry", 1}}); },
         "protocol " + format(Text::registrationRefused, {"registration-busy"})},
        {"registration busy after registering", true,
         [](auto& t) { t.deliver({{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}); },
         "protocol " + format(Text::registrationRefused, {"registration-busy"})},
        {"another code", false, [](auto& t) { t.deliver({{"type", "error"}, {"code", "busy"}, {"retry", true}}); },
         "protocol " + refused},
        {"unheard-of code", false, [](auto& t) { t.deliver({{"type", "error"}, {"code", "unheard-of"}}); },
         "protocol " + format(Text::registrationRefused, {"protocol"})},
        {"offer not a string", false, [](auto& t) { t.deliver({{"type", "error"}, {"offer", 7}}); },
         "protocol " + format(Text::registrationRefused, {"protocol"})},
        {"unknown type", false, [](auto& t) { t.deliver({{"type", "hello"}}); }, "protocol " + T(Text::protocolType)},
        {"numeric type", false, [](auto& t) { t.deliver({{"type", 3}}); }, "protocol " + T(Text::protocolType)},
        {"no type", false, [](auto& t) { t.deliver({{"offer", "x"}}); }, "protocol " + T(Text::protocolType)},
        {"binary", false,
         [](auto& t) { t.deliverRaw({WebSocketMessage::Kind::binary, R"({"type":"ready"})"}); },
         "protocol " + T(Text::protocolMessage)},
        {"not an object", false, [](auto& t) { t.deliverRaw({WebSocketMessage::Kind::text, "[1]"}); },
         "protocol " + T(Text::protocolMessage)},
        {"not JSON", false, [](auto& t) { t.deliverRaw({WebSocketMessage::Kind::text, "not json"}); },
         "protocol " + T(Text::protocolMessage)},
        // Longer than 4096 bytes: a transport that delivered it anyway meets the host's own check.
        {"too long", false,
         [](auto& t) {
             // The text around the padding is 25 bytes, which makes 4121 in all. It is valid JSON
             // with a known type, so only its length can cause the fault.
             t.deliverRaw({WebSocketMessage::Kind::text, R"({"type":"ready","pad":")" + std::string(4096, 'x') + "\"}"});
         },
         "protocol " + T(Text::protocolMessage)},
        {"receive failed", false,
         [](auto& t) {
             // This goes to the fake socket directly, so the loop has to be run by hand before the
             // failure reaches the delegate.
             t.task().failReceive();
             t.loop.runPending();
         },
         "transport " + T(Text::receiveFailed)},
        {"no ready within 15 s", false, [](auto& t) { t.loop.advance(15); },
         "transport " + T(Text::registrationTimedOut)},
    };
    // Each case gets a connection of its own: the one before was destroyed by onEnd when its fault
    // was reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.events.clear();
        if (c.registerFirst) registerNow();
        else open();
        completeSends();
        c.act(*this);
        EXPECT_EQ(only(), c.event);
        EXPECT_FALSE(connection) << "ended";
        // The fake socket outlives the connection, so its close code can still be read. 1001 is
        // the WebSocket code for an endpoint that is going away.
        EXPECT_EQ(task().closeCode, 1001);
    }
}

// The watchdog counts from the opening, and the hello's send is left uncompleted to show that it
// does not wait for that. Nothing may happen at 14.999 s; the last millisecond makes it 15.
TEST_F(RelayConnectionTest, TheWatchdogWaitsFifteenSeconds) {
    open();
    loop.advance(14.999);
    EXPECT_TRUE(delegate.events.empty());
    loop.advance(0.001);
    EXPECT_EQ(only(), "transport " + T(Text::registrationTimedOut));
}

TEST_F(RelayConnectionTest, AMessageOfExactly4096BytesIsRead) {
    registerNow();
    const std::string offer(32, '1');
    nlohmann::json message = {{"type", "input"}, {"offer", offer}, {"kind", "text"}, {"pad", ""}};
    // The size is taken with an empty pad, and each "x" adds one byte without escaping, so the
    // message comes to exactly 4096 bytes, the largest that is read.
    message["pad"] = std::string(4096 - message.dump().size(), 'x');
    ASSERT_EQ(message.dump().size(), 4096u);
    deliver(message);
    EXPECT_EQ(only(), "input " + offer + " text " + message.dump());
}

// A message that lacks what its event needs is dropped without ending the connection. An offer
// takes 32 lowercase characters and a nonce of 64; a frame-ack takes no extra member and no
// sequence of 0, though 7.0 counts as 7. An input without an offer is still reported, with a dash.
TEST_F(RelayConnectionTest, PairingMessagesBecomeTypedEvents) {
    registerNow();
    const std::string offer(32, '1');
    const std::string nonce(64, '2');
    // The expected text is made with dump(), which sorts members by name, so their order in this
    // initializer does not matter.
    const nlohmann::json key = {{"type", "input"}, {"offer", offer}, {"kind", "key"}, {"key", "Enter"}};
    // Video needs its terms together. The later case with "videoWindow" alone is neither this nor
    // the plain picture stream, and is reported as refused.
    const nlohmann::json video = {{"type", "accepted"}, {"offer", offer},          {"control", true},
                                  {"frameAck", true},   {"streamQuality", "hd"},   {"videoCodec", "h264-avcc"},
                                  {"videoWindow", 6}};
    const struct {
        nlohmann::json message;
        std::string event;  // empty: nothing reported
    } cases[] = {
        {{{"type", "offer"}, {"offer", offer}, {"nonce", nonce}}, "offer " + offer + " " + nonce},
        // An offer the host could not answer is dropped here, not by whoever handles offers.
        {{{"type", "offer"}, {"offer", offer}}, ""},
        {{{"type", "offer"}, {"offer", offer}, {"nonce", std::string(63, '2')}}, ""},
        {{{"type", "offer"}, {"offer", std::string(32, 'A')}, {"nonce", nonce}}, ""},
        {{{"type", "offer"}, {"offer", 1}, {"nonce", nonce}}, ""},
        {{{"type", "authenticate"}, {"offer", offer}, {"nonce", nonce}, {"proof", "p"}},
         "authenticate " + offer + " " + nonce + " p"},
        // Without a proof it is still the answer of pairing `offer`: a wrong one.
        {{{"type", "authenticate"}, {"offer", offer}, {"proof", 3}}, "authenticate " + offer + " - -"},
        {{{"type", "authenticate"}, {"nonce", nonce}, {"proof", "p"}}, ""},
        {video, "accepted " + offer + " control video"},
        {{{"type", "accepted"}, {"offer", offer}, {"control", false}}, "accepted " + offer + " view pictures"},
        // Terms the host never offered reach the pairing as a refusal: the relay is broken.
        {{{"type", "accepted"}, {"offer", offer}, {"control", false}, {"videoWindow", 6}},
         "accepted " + offer + " view refused"},
        {{{"type", "accepted"}, {"offer", offer}, {"control", "yes"}}, ""},
        {{{"type", "accepted"}, {"control", true}}, ""},
        {key, "input " + offer + " key " + key.dump()},
        {{{"type", "input"}, {"kind", "key"}}, "input - key " + nlohmann::json{{"type", "input"}, {"kind", "key"}}.dump()},
        {{{"type", "frame-ack"}, {"offer", offer}, {"seq", 7}}, "frame-ack " + offer + " 7"},
        {{{"type", "frame-ack"}, {"offer", offer}, {"seq", 7.0}}, "frame-ack " + offer + " 7"},
        {{{"type", "frame-ack"}, {"offer", offer}, {"seq", 7}, {"extra", 1}}, ""},
        {{{"type", "frame-ack"}, {"offer", offer}, {"seq", 0}}, ""},
        {{{"type", "frame-ack"}, {"offer", 5}, {"seq", 7}}, ""},
        {{{"type", "viewer-left"}, {"offer", offer}}, "gone " + offer},
        {{{"type", "viewer-left"}}, ""},
        {{{"type", "error"}, {"offer", offer}}, "gone " + offer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        deliver(c.message);
        if (c.event.empty()) {
            EXPECT_TRUE(delegate.events.empty());
        } else {
            EXPECT_EQ(only(), c.event);
        }
        // Needed after a case that expects nothing: an event it reported by mistake would
        // otherwise be counted against the next case. In the other branch only() has cleared
        // already.
        delegate.events.clear();
    }
    // The last case is an error naming an offer. It ends that pairing only, whereas an error
    // without a usable offer ends the whole connection.
    EXPECT_TRUE(connection->registered());
}

// JSON with a lone surrogate escape is JSON: never a protocol fault. Damaged input goes no
// further; other messages go on with U+FFFD in place of the lone half, which no identifier, nonce
// or proof takes.
TEST_F(RelayConnectionTest, DamagedJsonIsReadNotRefusedAsAWhole) {
    registerNow();
    // The raw literal leaves the escape for the JSON parser to read. This is the first half of a
    // surrogate pair with no second half, so the input is dropped.
    deliverRaw({WebSocketMessage::Kind::text, R"({"type":"input","kind":"text","text":"\ud83d"})"});
    EXPECT_TRUE(delegate.events.empty());
    deliverRaw({WebSocketMessage::Kind::text, R"({"type":"authenticate","offer":"\udc00","proof":"p"})"});
    EXPECT_EQ(only(), "authenticate \uFFFD - p");
    EXPECT_TRUE(connection->registered());
    // One receive from the opening, then one more after "ready" and after each of the two damaged
    // messages.
    EXPECT_EQ(task().receives, 4) << "reading goes on";
}

TEST_F(RelayConnectionTest, PingsEveryTwentySecondsWhilePongsComeBack) {
    registerNow();
    for (int tick = 1; tick <= 3; ++tick) {
        loop.advance(20);
        // The count stays at one on each tick because the fake drops a ping once it is answered.
        // Unanswered, the next tick would end the connection.
        ASSERT_EQ(task().pings.size(), 1u) << "tick " << tick;
        task().answerPing();
        loop.runPending();
    }
    EXPECT_TRUE(delegate.events.empty());
}

// A pong can fail in two ways: the socket reports an error, which ends the connection at once, or
// nothing comes back until the next ping is due.
TEST_F(RelayConnectionTest, AFailedOrMissingPongEndsTheConnection) {
    registerNow();
    loop.advance(20);
    task().answerPing(std::string("connection lost"));
    loop.runPending();
    EXPECT_EQ(only(), "transport " + T(Text::heartbeatLost));

    registerNow();
    loop.advance(20);
    ASSERT_EQ(task().pings.size(), 1u);
    // The ping left at 20 s, so this stops at 39.9 s. The last tenth reaches the tick at 40 s,
    // which finds the ping still unanswered and reports the loss instead of sending another.
    loop.advance(19.9);
    EXPECT_TRUE(delegate.events.empty());
    loop.advance(0.1);
    EXPECT_EQ(only(), "transport " + T(Text::heartbeatLost));
    EXPECT_EQ(task().pings.size(), 1u) << "no second ping on a connection found dead";
}

TEST_F(RelayConnectionTest, OneSendInFlightAndMessagesLeaveInOrder) {
    registerNow();
    for (int i = 0; i < 3; ++i) connection->send({{"type", "probe"}, {"n", i}});
    ASSERT_EQ(task().sent.size(), 2u) << "the hello earlier, then only the first probe";
    completeSends();
    const auto sent = task().sentJSON();
    ASSERT_EQ(sent.size(), 4u);
    // Entry 0 is the hello, so probe i is entry i + 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i + 1]["n"], i);
}

TEST_F(RelayConnectionTest, JsonOverTheTextLimitOrNotSerializableIsDroppedSilently) {
    registerNow();
    nlohmann::json message = {{"type", "probe"}, {"pad", ""}};
    const std::size_t base = message.dump().size();
    // One byte over the limit: base counts the message with an empty pad, so this pad makes 4097.
    // The hello is complete and the queue empty, so a message that passed would show up in sent at
    // once.
    message["pad"] = std::string(4097 - base, 'x');
    connection->send(message);
    EXPECT_EQ(task().sent.size(), 1u);
    message["pad"] = std::string(4096 - base, 'x');
    connection->send(message);
    ASSERT_EQ(task().sent.size(), 2u);
    EXPECT_EQ(task().sent.back().message.data.size(), 4096u);
    // Without this the next message would merely wait behind the one in flight, and an unchanged
    // count would prove nothing.
    completeSends();
    // The byte 0xff is never valid in UTF-8, so dump() cannot serialize this text. The message is
    // dropped and the connection lives on.
    connection->send({{"type", "probe"}, {"text", std::string("\xff")}});
    EXPECT_EQ(task().sent.size(), 2u);
    EXPECT_TRUE(delegate.events.empty());
}

TEST_F(RelayConnectionTest, ANinthWaitingMessageOrASendErrorEndsTheConnection) {
    registerNow();
    connection->send({{"type", "probe"}, {"n", 0}});  // in flight
    // Eight messages may wait behind the one in flight. Probe 9 is the ninth to wait and breaks
    // the limit.
    for (int i = 1; i <= 8; ++i) connection->send({{"type", "probe"}, {"n", i}});
    EXPECT_TRUE(delegate.events.empty());
    connection->send({{"type", "probe"}, {"n", 9}});
    // Reported from the loop: the sender may be among what the failure ends.
    EXPECT_TRUE(delegate.events.empty()) << "not from inside the send";
    // Sent after the limit was broken but before the loop has reported it: it must not cause a
    // second event.
    connection->send({{"type", "probe"}, {"n", 10}});
    loop.runPending();
    EXPECT_EQ(only(), "transport " + T(Text::queueCongested)) << "once";

    // The congested connection was destroyed when its end was reported, so the send error needs a
    // new one.
    registerNow();
    connection->send({{"type", "probe"}});
    task().completeSend(std::string("broken pipe"));
    loop.runPending();
    EXPECT_EQ(only(), "transport " + T(Text::sendFailed));
}

// Media leave only while their pairing's media are allowed; a purge drops what waits and keeps
// the control messages in their order.
TEST_F(RelayConnectionTest, MediaLeaveOnlyForTheAllowedPairing) {
    registerNow();
    const std::string a(32, 'a');
    const std::string b(32, 'b');
    const WebSocketMessage packet{WebSocketMessage::Kind::binary, "frame"};
    int sent = 0;
    connection->send({{"type", "probe"}, {"n", 1}});  // in flight: the rest waits
    // Handed over before a is allowed, and yet it leaves: permission is checked when a message's
    // turn comes, not when it is queued.
    connection->sendMedia(packet, a, [&] { ++sent; });
    connection->allowMedia(a);
    connection->sendMedia(packet, a, [&] { ++sent; });
    // Pairing b is still not allowed when its turn comes, so the packet is dropped and its
    // callback not run. Of three packets, sent counts two.
    connection->sendMedia(packet, b, [&] { ++sent; });
    connection->send({{"type", "probe"}, {"n", 2}});
    completeSends();
    std::vector<std::string> kinds;
    for (std::size_t i = 1; i < task().sent.size(); ++i) {
        const auto& m = task().sent[i].message;
        kinds.push_back(m.kind == WebSocketMessage::Kind::binary ? "media" : nlohmann::json::parse(m.data)["n"].dump());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"1", "media", "media", "2"})) << "a's media, allowed by then";
    EXPECT_EQ(sent, 2);

    // Nothing is in flight by now, so this probe leaves at once and the packet and probe 4 wait
    // behind it, where the purge finds them.
    connection->send({{"type", "probe"}, {"n", 3}});
    connection->sendMedia(packet, a);
    connection->send({{"type", "probe"}, {"n", 4}});
    connection->purgeMedia();
    // Pairing a was allowed earlier, but the purge has withdrawn that too, so media need a new
    // allowMedia before they can leave again.
    connection->sendMedia(packet, a);
    completeSends();
    const auto json = task().sentJSON();
    EXPECT_EQ(json.at(json.size() - 2)["n"], 3);
    EXPECT_EQ(json.back()["n"], 4);
    EXPECT_EQ(task().sent.back().message.kind, WebSocketMessage::Kind::text) << "no media after the purge";
}

// A capture queue hands its frames to the connection's media channel: they reach the socket, and
// the next one leaves when the socket completes the last, without the main loop running. A
// failure still reaches the owner through the loop, and media given after the end are dropped.
TEST_F(RelayConnectionTest, MediaReachTheSocketWithoutTheMainLoop) {
    registerNow();
    const std::string a(32, 'a');
    connection->allowMedia(a);
    // The channel is held apart from the connection, which lets the last step use it after onEnd
    // has destroyed the connection.
    const auto media = connection->media();
    std::thread capture([&] {
        media->sendMedia({WebSocketMessage::Kind::binary, "frame 1"}, a);
        media->sendMedia({WebSocketMessage::Kind::binary, "frame 2"}, a);
    });
    // Joining first means both frames have been handed over, and the fake socket can be read here
    // without a lock.
    capture.join();
    // The hello and frame 1. The loop has not run since the frames were given, so the capture
    // thread itself passed the frame to the socket.
    ASSERT_EQ(task().sent.size(), 2u) << "the first frame is with the socket";
    EXPECT_EQ(task().sent.back().message.data, "frame 1");
    task().completeSend();
    ASSERT_EQ(task().sent.size(), 3u) << "the second leaves on the completion";
    EXPECT_EQ(task().sent.back().message.data, "frame 2");

    task().completeSend(std::string("broken pipe"));
    EXPECT_TRUE(delegate.events.empty()) << "the owner hears it on the main thread";
    loop.runPending();
    EXPECT_EQ(only(), "transport " + T(Text::sendFailed));

    const std::size_t sent = task().sent.size();
    media->sendMedia({WebSocketMessage::Kind::binary, "frame 3"}, a);
    EXPECT_EQ(task().sent.size(), sent) << "nothing leaves after the end";
}

// The socket may still call back after the connection is gone. A send, a ping and a receive are
// left open first, so that each kind of callback arrives late.
TEST_F(RelayConnectionTest, CompletionsAfterTheEndChangeNothing) {
    registerNow();
    connection->send({{"type", "probe"}});  // its send is still unanswered
    loop.advance(20);                       // and a ping goes out
    auto& old = task();
    ASSERT_EQ(old.pings.size(), 1u);
    ASSERT_TRUE(old.pendingReceive);
    connection.reset();
    EXPECT_EQ(old.closeCode, 1001);

    old.completeSend(std::string("broken pipe"));
    old.answerPing(std::string("connection lost"));
    // On a live connection this type would be a protocol fault, so silence shows that the message
    // was not handled.
    old.deliverJSON({{"type", "hello"}});
    // Long enough for the 15 s watchdog and several 20 s heartbeats, had a timer been left behind.
    loop.advance(60);
    EXPECT_TRUE(delegate.events.empty());
    EXPECT_EQ(loop.activeTimers(), 0u);
}

}  // namespace
}  // namespace rh::test
