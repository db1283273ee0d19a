// The relay's logic on virtual time with fake connections: registration, routing and the
// rewriting of every message, every refusal, every end of a pairing, pings and the limits.
#include "server/relay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "identity/security_tools.h"
#include "tests/support/controller_messages.h"
#include "tests/support/fake_relay_link.h"
#include "tests/support/processes.h"

namespace rh::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using server::Role;
using server::Time;

// The keys are 64 lower-case hex characters, the form a hello has to carry: the same length in
// capital letters is refused further down. keyA and keyB differ so that two devices can be
// registered at once.
const std::string keyA = std::string(64, 'a');
const std::string keyB = std::string(64, 'b');
const std::string nonce1 = std::string(64, '1');
const std::string salt = std::string(32, '5');
const std::string proof = std::string(64, 'c');

// A hello has no "type" member; adding one is enough to have it refused. Tests copy this object
// and change or erase members to get their variants.
json hello(const std::string& key) {
    return {{"role", "agent-v2"},  {"key", key},       {"name", "Studio"},
            {"passwordSet", true}, {"frameAck", true}, {"videoCodecs", {"h264-avcc"}}};
}


// Stands in for random offer identifiers so that a test can name the next one in advance: 1 gives
// 31 zeros and a "1". The buffer holds 32 hex digits and the terminating zero.
std::string offerId(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

class RelayTest : public ::testing::Test {
public:
    // A connection as a test sees it: the number by which the relay knows it, and the fake link
    // the relay writes to. The arrow goes straight to the link, so conn->sent reads what the relay
    // sent, and copies of a Conn share that one link.
    struct Conn {
        server::ConnectionId id = 0;
        std::shared_ptr<FakeRelayLink> link;
        FakeRelayLink* operator->() const { return link.get(); }
    };

    // A host and a controller in one pairing, and its offer identifier.
    struct Paired {
        Conn host;
        Conn controller;
        std::string offer;
    };

    // The relay gets its surroundings as callbacks into this fixture: log lines are collected,
    // offer identifiers are counted up, and the calendar is read from `wall` at each call, so a
    // test that changes `wall` changes the relay's date.
    explicit RelayTest(server::RelayConfig config = {})
        : relay(
              config, [this](const std::string& line) { log.push_back(line); },
              [this] { return offerId(++offers); }, [this] { return wall; }) {}

    // Runs after each test body, so every test also checks that its links were left alone once
    // ended. The links are still held here because the fixture keeps its own reference to each.
    ~RelayTest() override {
        for (const auto& link : links)
            EXPECT_FALSE(link->usedAfterEnd) << "nothing after the end of a connection";
    }

    // Connects without passing the admission limits, which tests call for themselves. The relay
    // sees the current virtual time, from which the wait for the first message runs.
    Conn open(Role role, const std::string& source = "198.51.100.7") {
        Conn conn{0, std::make_shared<FakeRelayLink>()};
        conn.id = relay.open(role, conn.link, source, now);
        links.push_back(conn.link);
        return conn;
    }

    // Serialises the message and hands it over as a text from this connection. Tests that need
    // malformed text call relay.text directly.
    void send(const Conn& conn, const json& message) { relay.text(conn.id, message.dump(), now); }

    // Registers a device and takes the "ready" off the queue, so the caller starts with an empty
    // one. All hosts made here share one source address, which matters for the limit on hosts per
    // source.
    Conn host(const std::string& key = keyA) {
        Conn conn = open(Role::host, "203.0.113.1");
        send(conn, hello(key));
        EXPECT_EQ(conn->takeJSON(), (json{{"type", "ready"}, {"deviceId", SecurityTools::deviceID(key)}}));
        return conn;
    }

    // A controller that connected to the device of `key`; the offer it caused is left to the host.
    Conn controller(const std::string& key = keyA, const std::string& source = "198.51.100.7",
                    const std::string& nonce = nonce1) {
        // Leaves the answer unread, because callers use this for successful connects as well as
        // refused ones.
        Conn conn = open(Role::controller, source);
        send(conn, connectMessage(SecurityTools::deviceID(key), nonce));
        return conn;
    }

    // Runs a pairing up to the challenge that reached the controller.
    Paired challenged(const Conn& hostConn, const std::string& source = "198.51.100.7",
                      const std::string& key = keyA) {
        // The offer goes to the host while the controller has heard nothing yet. takeJSON reads
        // the oldest waiting message, so the host's queue must be empty when this helper starts,
        // or the wrong message would be taken for the offer.
        Paired paired{hostConn, controller(key, source), ""};
        const json offer = hostConn->takeJSON();
        EXPECT_EQ(offer["type"], "offer");
        EXPECT_EQ(offer["nonce"], nonce1);
        paired.offer = offer.value("offer", "");
        // The host names the offer it answers, and the controller's copy arrives without it: a
        // controller never needs to know the identifier.
        send(hostConn,
             {{"type", "challenge"}, {"offer", paired.offer}, {"salt", salt}, {"iterations", 600000}});
        EXPECT_EQ(paired.controller->takeJSON(),
                  (json{{"type", "challenge"}, {"salt", salt}, {"iterations", 600000}}));
        return paired;
    }

    // Up to the proof that reached the host.
    Paired authenticating(const Conn& hostConn, const std::string& source = "198.51.100.7") {
        // Uses keyA, the default of challenged(), so the host passed in must be registered under
        // that key.
        Paired paired = challenged(hostConn, source);
        send(paired.controller, {{"type", "authenticate"}, {"proof", proof}});
        EXPECT_EQ(hostConn->takeJSON()["type"], "authenticate");
        return paired;
    }

    // Up to "accepted" on both sides.
    Paired streaming(const Conn& hostConn, bool control = true) {
        // Both queues are empty on return. The order matters on the controller's side: it hears
        // the consent first and "accepted" after it. With `control` false the pairing is
        // view-only.
        Paired paired = authenticating(hostConn);
        send(hostConn, {{"type", "consent"}, {"offer", paired.offer}, {"allow", true}, {"control", control}});
        EXPECT_EQ(hostConn->takeJSON()["type"], "accepted");
        EXPECT_EQ(paired.controller->takeJSON()["type"], "consent");
        EXPECT_EQ(paired.controller->takeJSON()["type"], "accepted");
        return paired;
    }

    // Moves time on in the shell's one-second ticks; the connections in `answering` answer
    // every ping at once.
    void advance(std::chrono::seconds span, const std::vector<Conn>& answering = {}) {
        // Steps of one second let each deadline fall on the tick where it is due; one big jump
        // would hide at which second something happened. `pings` is a running count, so a listed
        // connection that has been pinged once sends a pong in each later second too.
        for (auto s = 0s; s < span; ++s) {
            now += 1s;
            relay.tick(now);
            for (const auto& conn : answering) {
                if (conn->pings > 0) relay.pong(conn.id, now);
            }
        }
    }

    // Handed to the relay with each call that takes a time. It stands still unless a test moves
    // it, so everything between two moves happens at the same instant.
    Time now = Time{} + 1000h;
    // The calendar, for device pins: noon on a day.
    std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 12h;
    // Log lines in the order the relay wrote them, without line ends.
    std::vector<std::string> log;
    // Raised before use, so the first offer of a test is offerId(1).
    int offers = 0;
    // Every link made by open(), kept for the check in the destructor even after the test has
    // dropped its Conn.
    std::vector<std::shared_ptr<FakeRelayLink>> links;
    // Declared last on purpose: members are built in this order and destroyed in reverse, so the
    // log, the counter and the calendar that the callbacks use exist for the relay's whole life.
    server::Relay relay;
};

TEST_F(RelayTest, HostRegistersUnderTheDeviceIdOfItsKey) {
    host(keyA);
    host(keyB);
    EXPECT_EQ(relay.metrics().hosts, 2u);
}

// The five texts fail in different ways: no JSON, JSON but not an object, a member too many, a key
// in capitals, and members left out. None may leave a registration behind.
TEST_F(RelayTest, AHelloThatIsNotExactlyRightIsRefused) {
    json extra = hello(keyA);
    extra["type"] = "hello";
    json uppercase = hello(std::string(64, 'A'));
    const std::string cases[] = {"not json", "[1]", extra.dump(), uppercase.dump(),
                                 json{{"role", "agent-v2"}}.dump()};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        Conn conn = open(Role::host);
        relay.text(conn.id, text, now);
        EXPECT_EQ(conn->takeJSON(), (json{{"type", "error"}, {"code", "protocol"}, {"retry", false}}));
        EXPECT_EQ(conn->closeCode, server::CloseCode::policy);
        // The error is the only message: no "ready" comes before or after it.
        EXPECT_TRUE(conn->sent.empty());
    }
    // A host that has not registered has no business sending binary data, so this fails like a bad
    // hello. It is the sixth refusal, after the five texts.
    Conn binary = open(Role::host);
    relay.binary(binary.id, "\x01\x02", now);
    EXPECT_EQ(binary->takeJSON()["code"], "protocol");
    EXPECT_EQ(relay.metrics().hosts, 0u);
    EXPECT_EQ(relay.metrics().refusals.at("protocol"), 6u);
}

// The newcomer cannot push out a living host, even with the same key. It is told to retry, since
// the first may turn out to be dead.
TEST_F(RelayTest, ASecondHostIsBusyUntilTheFirstMissesTwoPongs) {
    Conn first = host(keyA);
    advance(40s, {first});
    // Pings go out every 20 s, here at 20 s and 40 s. The pong at 40 s is the last one the host
    // gives.
    EXPECT_EQ(first->pings, 2);
    Conn second = open(Role::host);
    send(second, hello(keyA));
    EXPECT_EQ(second->takeJSON(), (json{{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}));
    EXPECT_EQ(second->closeCode, server::CloseCode::normal);

    // The ping at 60 s goes unanswered, and so does the one at 80 s: dropped when its pong is
    // 5 s late, 45 s after the last pong.
    advance(44s);
    // 84 s since the start and 44 s since the last pong: still registered. One second more makes
    // 45 s and the link is aborted.
    EXPECT_FALSE(first->aborted);
    advance(1s);
    EXPECT_TRUE(first->aborted);
    EXPECT_EQ(relay.metrics().hosts, 0u);
    // host() expects "ready", so this shows that the key is free again at once.
    host(keyA);
}

// Both roles have 10 s for their first message. They get the same code in different forms: the
// host's error carries "retry", the controller's is the one relayError builds.
TEST_F(RelayTest, TheFirstMessageMustComeInTime) {
    Conn silentHost = open(Role::host);
    Conn silentController = open(Role::controller);
    advance(9s);
    // One second before the limit nothing has happened yet.
    EXPECT_FALSE(silentHost->closeCode);
    advance(1s);
    EXPECT_EQ(silentHost->takeJSON(), (json{{"type", "error"}, {"code", "protocol"}, {"retry", false}}));
    EXPECT_EQ(silentController->takeJSON(), relayError("protocol"));
    EXPECT_TRUE(silentController->closeCode);
}

// The first controller stays connected throughout: it occupies the device, which is what makes the
// last case "busy". It comes from another address than the refused ones.
TEST_F(RelayTest, ConnectRefusals) {
    Conn hostA = host(keyA);
    Conn pending = controller(keyA, "192.0.2.1");
    ASSERT_EQ(hostA->takeJSON()["type"], "offer");

    // Nine digits are not a device ID at all, so the answer is "protocol". A well-formed ID that
    // no host has registered gives "device-unavailable" instead.
    json shortId = connectMessage("123456789", nonce1);
    // A codec name on its own where a list belongs: a member of the wrong type fails the whole
    // message.
    json codecText = connectMessage(SecurityTools::deviceID(keyA), nonce1);
    codecText["videoCodecs"] = "h264-avcc";
    struct Case {
        std::string text;
        std::string code;
        std::uint16_t closeCode;
    };
    // The close code follows the kind of refusal: policy for a message that breaks the protocol,
    // normal for a correct request that cannot be served now.
    const Case cases[] = {
        {"{", "protocol", server::CloseCode::policy},
        {shortId.dump(), "protocol", server::CloseCode::policy},
        {codecText.dump(), "protocol", server::CloseCode::policy},
        {json{{"type", "authenticate"}, {"proof", proof}}.dump(), "protocol", server::CloseCode::policy},
        {connectMessage(SecurityTools::deviceID(keyB), nonce1).dump(), "device-unavailable",
         server::CloseCode::normal},
        {connectMessage(SecurityTools::deviceID(keyA), nonce1).dump(), "busy", server::CloseCode::normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Conn conn = open(Role::controller);
        relay.text(conn.id, c.text, now);
        EXPECT_EQ(conn->takeJSON(), relayError(c.code));
        EXPECT_EQ(conn->closeCode, c.closeCode);
    }
    Conn binary = open(Role::controller);
    relay.binary(binary.id, "x", now);
    EXPECT_EQ(binary->takeJSON(), relayError("protocol"));

    // A refused connect must not disturb the pairing that is under way, on either side.
    EXPECT_TRUE(hostA->sent.empty()) << "the host hears of none of them";
    EXPECT_FALSE(pending->closeCode);
    const auto refusals = relay.metrics().refusals;
    // Four texts from the table and the binary message make five.
    EXPECT_EQ(refusals.at("protocol"), 5u);
    EXPECT_EQ(refusals.at("device-unavailable"), 1u);
    EXPECT_EQ(refusals.at("busy"), 1u);
}

// The rule checked step by step: towards the host a message carries the pairing's own offer,
// towards the controller the offer is taken out. Each takeJSON also proves that nothing unexpected
// was sent in between.
TEST_F(RelayTest, APairingForwardsEachMessageStampedOrStrippedOfTheOffer) {
    Conn hostA = host(keyA);
    Conn ctl = controller(keyA);
    EXPECT_EQ(hostA->takeJSON(), (json{{"type", "offer"}, {"offer", offerId(1)}, {"nonce", nonce1}}));
    EXPECT_EQ(relay.metrics().pairingsPending, 1u);

    send(hostA, {{"type", "challenge"}, {"offer", offerId(1)}, {"salt", salt}, {"iterations", 600000}});
    EXPECT_EQ(ctl->takeJSON(), (json{{"type", "challenge"}, {"salt", salt}, {"iterations", 600000}}));
    // A consent before any proof is not the host's to give.
    send(hostA, {{"type", "consent"}, {"offer", offerId(1)}, {"allow", true}, {"control", true}});
    // The early consent is dropped in silence. The pairing goes on, as the steps below show, so a
    // host message at the wrong stage costs the host nothing.
    EXPECT_TRUE(hostA->sent.empty());
    EXPECT_TRUE(ctl->sent.empty());
    // Whatever offer or nonce the controller names, the host gets the pairing's.
    send(
        ctl,
        {{"type", "authenticate"}, {"proof", proof}, {"offer", offerId(9)}, {"nonce", std::string(64, '9')}});
    // The identifiers 9 in the controller's message are replaced by the offer 1 and the nonce
    // given at connect, so a controller cannot make its proof count for another offer.
    EXPECT_EQ(hostA->takeJSON(),
              (json{{"type", "authenticate"}, {"offer", offerId(1)}, {"nonce", nonce1}, {"proof", proof}}));
    send(hostA, {{"type", "awaiting-consent"}, {"offer", offerId(1)}});
    EXPECT_EQ(ctl->takeJSON(), (json{{"type", "awaiting-consent"}}));
    send(hostA, {{"type", "consent"}, {"offer", offerId(1)}, {"allow", true}, {"control", true}});
    // Consent is answered to the host as well, with the stream settings the relay settled for both
    // sides. The two "accepted" messages differ in the offer alone.
    EXPECT_EQ(hostA->takeJSON(), (json{{"type", "accepted"},
                                       {"offer", offerId(1)},
                                       {"control", true},
                                       {"frameAck", true},
                                       {"streamQuality", "hd"},
                                       {"videoCodec", "h264-avcc"},
                                       {"videoWindow", 6}}));
    EXPECT_EQ(ctl->takeJSON(), (json{{"type", "consent"}, {"allow", true}, {"control", true}}));
    EXPECT_EQ(ctl->takeJSON(), (json{{"type", "accepted"},
                                     {"control", true},
                                     {"frameAck", true},
                                     {"streamQuality", "hd"},
                                     {"videoCodec", "h264-avcc"},
                                     {"videoWindow", 6}}));
    EXPECT_EQ(relay.metrics().pairingsStreaming, 1u);

    const json config{{"type", "video-config"}, {"offer", offerId(1)}, {"codec", "avc1.42C01F"},
                      {"width", 1280},          {"height", 720},       {"description", "AQ=="}};
    send(hostA, config);
    EXPECT_EQ(ctl->takeJSON(), (json{{"type", "video-config"},
                                     {"codec", "avc1.42C01F"},
                                     {"width", 1280},
                                     {"height", 720},
                                     {"description", "AQ=="}}));
    // The length has to be given: the data begins with a zero byte, and a string built from the
    // pointer alone would be empty.
    const std::string packet("\0\0\0\0\0\0\0\x01\x01\0\0\0\x02\x65\x80", 15);
    relay.binary(hostA.id, packet, now);
    const auto forwarded = ctl->take();
    ASSERT_TRUE(forwarded);
    // Binary data is passed on unchanged and stays binary. It names no offer, so the relay finds
    // the controller by the host connection it came from.
    EXPECT_FALSE(forwarded->text);
    EXPECT_EQ(forwarded->data, packet);

    // An acknowledgement is rebuilt from the members the relay knows, so "extra" is gone on the
    // host's side.
    send(ctl, {{"type", "frame-ack"}, {"seq", 1}, {"extra", true}});
    EXPECT_EQ(hostA->takeJSON(), (json{{"type", "frame-ack"}, {"offer", offerId(1)}, {"seq", 1}}));
    // Input keeps its members, but an offer named by the controller is overwritten: 7 goes in, 1
    // comes out.
    send(ctl, {{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.25}, {"offer", offerId(7)}});
    EXPECT_EQ(hostA->takeJSON(),
              (json{{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.25}, {"offer", offerId(1)}}));

    // Messages naming another offer, or none, are stale: nothing reaches the controller.
    send(hostA, {{"type", "video-config"}, {"offer", offerId(2)}});
    send(hostA, {{"type", "error"}});
    // This one names the right offer but comes when the pairing already streams, and lacks its
    // salt and iterations. It is dropped like the two before it.
    send(hostA, {{"type", "challenge"}, {"offer", offerId(1)}});
    EXPECT_TRUE(ctl->sent.empty());
    EXPECT_FALSE(ctl->closeCode);

    const auto metrics = relay.metrics();
    // The packet alone would make the two equal, so the texts sent to the controller are counted
    // as well.
    EXPECT_GT(metrics.bytesHostToController, packet.size());
    EXPECT_GT(metrics.bytesControllerToHost, 0u);
}

TEST_F(RelayTest, StreamStatsReachTheControllerOnlyWhileStreamingAndAtMostTwiceASecond) {
    // The two figures pass through the relay as they are; `rtt` differs from call to call so that
    // a test can tell which message arrived.
    const auto stats = [](const std::string& offer, int rtt) {
        return json{{"type", "stream-stats"}, {"offer", offer}, {"rttMs", rtt}, {"captureToSendMs", 3}};
    };
    // Before the pairing streams, the controller has no picture to read figures of.
    const struct {
        const char* name;
        // Brings a new pairing to the stage in question and returns it with empty queues, so
        // whatever the controller receives afterwards comes from the statistics.
        std::function<Paired(RelayTest&, const Conn&)> reach;
    } early[] = {
        {"challenged", [](RelayTest& t, const Conn& h) { return t.challenged(h); }},
        {"authenticating", [](RelayTest& t, const Conn& h) { return t.authenticating(h); }},
        {"owner asked",
         [](RelayTest& t, const Conn& h) {
             Paired p = t.authenticating(h);
             t.send(h, {{"type", "awaiting-consent"}, {"offer", p.offer}});
             EXPECT_EQ(p.controller->takeJSON()["type"], "awaiting-consent");
             return p;
         }},
    };
    // Statistics sent too early are dropped without ending anything: both connections stay open.
    for (const auto& c : early) {
        SCOPED_TRACE(c.name);
        Conn h = host();
        Paired p = c.reach(*this, h);
        send(h, stats(p.offer, 40));
        EXPECT_TRUE(p.controller->sent.empty());
        EXPECT_FALSE(p.controller->closeCode);
        EXPECT_FALSE(h->closeCode);
        // Frees the key for the next round, whose host() would otherwise be answered with
        // "registration-busy".
        relay.closed(h.id, now);
        relay.closed(p.controller.id, now);
    }

    Conn h = host();
    Paired p = streaming(h);
    // The first figures of a streaming pairing pass at once, and the interval runs from here.
    send(h, stats(p.offer, 40));
    EXPECT_EQ(p.controller->takeJSON(), (json{{"type", "stream-stats"}, {"rttMs", 40}, {"captureToSendMs", 3}}));
    // A host that sends them too often loses the extra ones, not its pairing.
    for (int i = 0; i < 50; ++i) {
        // 50 steps of 9 ms reach 450 ms, all within the half second.
        now += 9ms;
        send(h, stats(p.offer, 41));
    }
    EXPECT_TRUE(p.controller->sent.empty()) << "450 ms after the last one";
    // 500 ms after the message that was forwarded, though 50 ms after the last one dropped:
    // dropped messages do not restart the interval, or a busy host would never get through again.
    now += 50ms;
    // Sent at the moment when one message may pass. It must not use up that place, since the next
    // one, with the right offer, has to get through at the same instant.
    send(h, stats(offerId(9), 42));
    EXPECT_TRUE(p.controller->sent.empty()) << "another pairing's";
    send(h, stats(p.offer, 43));
    EXPECT_EQ(p.controller->takeJSON()["rttMs"], 43) << "500 ms after the last one";
    EXPECT_FALSE(p.controller->closeCode);
    EXPECT_FALSE(h->closeCode);
}

// With no codec in common, "accepted" names neither a codec nor a window. The pairing still works,
// with the quality the controller asked for.
TEST_F(RelayTest, JpegPicturesWhenTheControllerOffersNoCodec) {
    Conn hostA = host();
    Conn ctl = open(Role::controller);
    json connect = connectMessage(SecurityTools::deviceID(keyA), nonce1, false);
    connect["streamQuality"] = "smooth";
    // The host's hello offers acknowledgements and the controller declines them, so the result is
    // false: it takes both sides to turn them on.
    connect["frameAck"] = false;
    send(ctl, connect);
    const std::string offer = hostA->takeJSON()["offer"];
    send(hostA, {{"type", "challenge"}, {"offer", offer}, {"salt", salt}, {"iterations", 600000}});
    send(ctl, {{"type", "authenticate"}, {"proof", proof}});
    // Takes the forwarded proof off the queue, so that the next message read is "accepted".
    hostA->take();
    send(hostA, {{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", false}});
    EXPECT_EQ(hostA->takeJSON(), (json{{"type", "accepted"},
                                       {"offer", offer},
                                       {"control", false},
                                       {"frameAck", false},
                                       {"streamQuality", "smooth"}}));
}

// Both devices have a pairing at the same time. Connection, not the offer written in a message,
// decides where a controller's message goes.
TEST_F(RelayTest, AControllerReachesOnlyItsOwnPairing) {
    Conn hostA = host(keyA);
    Conn hostB = host(keyB);
    Paired a = streaming(hostA);
    Conn ctlB = controller(keyB, "192.0.2.9", std::string(64, '2'));
    const std::string offerB = hostB->takeJSON()["offer"];
    ASSERT_NE(offerB, a.offer);

    // Both messages name B's offer. They still arrive at host A, each stamped with A's offer, and
    // B hears nothing.
    send(a.controller, {{"type", "frame-ack"}, {"offer", offerB}, {"seq", 4}});
    send(a.controller,
         {{"type", "input"}, {"offer", offerB}, {"kind", "click"}, {"x", 0}, {"y", 0}, {"button", 0}});
    EXPECT_EQ(hostA->takeJSON()["offer"], a.offer);
    EXPECT_EQ(hostA->takeJSON()["offer"], a.offer);
    EXPECT_TRUE(hostB->sent.empty());
    // Nor does a host reach the controller of another device's pairing.
    send(hostA, {{"type", "challenge"}, {"offer", offerB}, {"salt", salt}, {"iterations", 600000}});
    // The controller of B is waiting for just such a challenge, so it would have taken this one.
    // It is dropped because the offer does not belong to host A's pairing.
    EXPECT_TRUE(ctlB->sent.empty());
}

// View-only is enforced here and not left to the host. Acknowledgements still pass, since the
// stream depends on them.
TEST_F(RelayTest, InputOfAViewOnlyPairingStopsAtTheRelay) {
    Conn hostA = host();
    Paired p = streaming(hostA, false);
    send(p.controller, {{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.5}});
    send(p.controller, {{"type", "frame-ack"}, {"seq", 1}});
    // The input was sent first, so it would be read here if it had been forwarded.
    EXPECT_EQ(hostA->takeJSON()["type"], "frame-ack");
    EXPECT_TRUE(hostA->sent.empty());
    // Input without permission is dropped quietly. It is no breach of the protocol, and the
    // pairing goes on.
    EXPECT_FALSE(p.controller->closeCode);
}

TEST_F(RelayTest, AControllerMessageOutOfTurnEndsItsPairing) {
    // How far the pairing has come before the message is sent. The same message can be right at
    // one stage and fatal at another.
    enum class Stage { offered, challenged, authenticating, streaming };
    const json input{{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.5}};
    json longInput = input;
    // Worked out: the plain input is 46 bytes and the padding member adds 4039, which makes 4085.
    // The stamped offer takes 43 more, so the host would get 4128 bytes. The relay refuses the
    // message instead of sending the host a text over the limit.
    longInput["pad"] = std::string(4030, 'x');  // fits 4096 only without the offer
    struct Case {
        Stage stage;
        std::string text;
    };
    // Some cases are correct messages at the wrong stage, such as a second proof; the others come
    // at the right stage with a member absent or of the wrong type.
    const Case cases[] = {
        {Stage::offered, json{{"type", "authenticate"}, {"proof", proof}}.dump()},
        {Stage::challenged, input.dump()},
        {Stage::challenged, json{{"type", "frame-ack"}, {"seq", 1}}.dump()},
        {Stage::challenged, json{{"type", "authenticate"}, {"proof", 7}}.dump()},
        {Stage::authenticating, json{{"type", "authenticate"}, {"proof", proof}}.dump()},
        {Stage::streaming, json{{"type", "authenticate"}, {"proof", proof}}.dump()},
        {Stage::streaming, connectMessage(SecurityTools::deviceID(keyA), nonce1).dump()},
        {Stage::streaming, json{{"type", "frame-ack"}, {"seq", "1"}}.dump()},
        {Stage::streaming, json{{"type", "input"}, {"x", 1}}.dump()},
        {Stage::streaming, json{{"kind", "move"}}.dump()},
        {Stage::streaming, "[]"},
        {Stage::streaming, longInput.dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Conn hostA = host(keyA);
        Paired p;
        switch (c.stage) {
            case Stage::offered:
                p = {hostA, controller(keyA), ""};
                // Reading the offer also empties the host's queue, so "viewer-left" is the next
                // message there.
                p.offer = hostA->takeJSON()["offer"];
                break;
            case Stage::challenged:
                p = challenged(hostA);
                break;
            case Stage::authenticating:
                p = authenticating(hostA);
                break;
            case Stage::streaming:
                p = streaming(hostA);
                break;
        }
        // Sent as raw text, since one of the cases is not an object.
        relay.text(p.controller.id, c.text, now);
        EXPECT_EQ(p.controller->takeJSON(), relayError("protocol"));
        EXPECT_EQ(p.controller->closeCode, server::CloseCode::policy);
        // The host is told which offer is over, and keeps its registration: the fault was the
        // controller's.
        EXPECT_EQ(hostA->takeJSON(), (json{{"type", "viewer-left"}, {"offer", p.offer}}));
        EXPECT_EQ(relay.metrics().pairingsPending + relay.metrics().pairingsStreaming, 0u);
        // The next round registers keyA again.
        relay.closed(hostA.id, now);
    }
}

// Each case ends a streaming pairing in its own way, then the shared checks below compare what
// each side hears. An action has to leave at most the final message on each queue, so those that
// fill a queue empty it again themselves.
TEST_F(RelayTest, EveryEndOfAPairingTellsTheOtherSide) {
    using Action = std::function<void(RelayTest&, Paired&)>;
    struct Case {
        const char* cause;
        // Gets the fixture as an argument, so the table needs no captures and the action can use
        // any of its helpers.
        Action end;
        json toController;  // null: nothing, the controller is gone
        // True where the end came from the controller's side or from the relay, so that the host
        // has to be told. A host that ended the pairing itself hears nothing.
        bool viewerLeft;
        // Whether the host is still registered afterwards. Only then can it take another
        // controller.
        bool hostStays;
    };
    const Case cases[] = {
        {"the controller closes", [](RelayTest& t, Paired& p) { t.relay.closed(p.controller.id, t.now); },
         nullptr, true, true},
        {"the controller misses two pongs", [](RelayTest& t, Paired& p) { t.advance(60s, {p.host}); },
         nullptr, true, true},
        {"the controller reads too slowly",
         [](RelayTest& t, Paired& p) {
             // The link stops draining, so packets pile up. 20 packets of 300 KiB are 6000 KiB,
             // more than the relay will hold; the loop stops as soon as it closes the controller.
             p.controller->stalled = true;
             for (int i = 0; i < 20 && !p.controller->closeCode; ++i) {
                 t.relay.binary(p.host.id, std::string(300 * 1024, 'v'), t.now);
             }
             // The backlog is given up once, when the controller is ended. Then all but the last
             // message is taken off, which leaves the error for the shared check.
             EXPECT_EQ(p.controller->discards, 1);
             while (p.controller->sent.size() > 1) p.controller->take();
         },
         relayError("ended"), true, true},
        {"a controller text over 4096 bytes",
         [](RelayTest& t, Paired& p) { t.relay.text(p.controller.id, std::string(4097, ' '), t.now); },
         nullptr, true, true},
        {"the host does not keep up",
         [](RelayTest& t, Paired& p) {
             // The same in the other direction: the controller's input piles up at the host. The
             // controller is the one let go, and the host stays registered.
             p.host->stalled = true;
             const std::string text =
                 json{{"type", "input"}, {"kind", "text"}, {"text", std::string(3000, 'k')}}.dump();
             // 400 texts of more than 3000 bytes are over 1.2 million bytes, enough to pass the
             // limit. What remains on the host's queue afterwards is "viewer-left".
             for (int i = 0; i < 400 && !p.controller->closeCode; ++i)
                 t.relay.text(p.controller.id, text, t.now);
             while (p.host->sent.size() > 1) p.host->take();
         },
         relayError("ended"), true, true},
        {"the controller reads the host's texts too slowly",
         [](RelayTest& t, Paired& p) {
             p.controller->stalled = true;
             // Ten bytes below 4 MiB, so that a single short text goes over. Texts are held to a
             // limit too, not just pictures.
             p.controller->backlog = 4 * 1024 * 1024 - 10;
             t.send(p.host, {{"type", "video-config"}, {"offer", p.offer}, {"codec", "avc1.42C01F"}});
             EXPECT_EQ(p.controller->discards, 1);
             p.controller->take();
         },
         relayError("ended"), true, true},
        {"the host sends video-config over and over",
         [](RelayTest& t, Paired& p) {
             // Virtual time stands still here, so all nine arrive at one instant. Eight are
             // forwarded; the ninth is a protocol error and costs the host its registration.
             const json config{{"type", "video-config"}, {"offer", p.offer}, {"codec", "avc1.42C01F"}};
             for (int i = 0; i < 8; ++i) t.send(p.host, config);
             for (int i = 0; i < 8; ++i) EXPECT_EQ(p.controller->takeJSON(), server::withoutOffer(config)) << i;
             t.send(p.host, config);
             // The host's error is read inside the action, because the shared checks expect an
             // empty queue for a host that gets no "viewer-left".
             EXPECT_EQ(p.host->takeJSON(), (json{{"type", "error"}, {"code", "protocol"}, {"retry", false}}));
             EXPECT_EQ(p.host->closeCode, server::CloseCode::policy);
         },
         relayError("ended"), false, false},
        {"the host ends it",
         [](RelayTest& t, Paired& p) {
             // The host's own error is not forwarded as it is: the controller gets "ended".
             t.send(p.host, {{"type", "error"}, {"offer", p.offer}});
         },
         relayError("ended"), false, true},
        {"the host's owner ends it",
         [](RelayTest& t, Paired& p) {
             // A refusal may also come after the pairing streams. The controller receives the
             // consent itself as its last message, and no error after it.
             t.send(p.host, {{"type", "consent"}, {"offer", p.offer}, {"allow", false}, {"control", false}});
         },
         json{{"type", "consent"}, {"allow", false}, {"control", false}}, false, true},
        {"the host closes", [](RelayTest& t, Paired& p) { t.relay.closed(p.host.id, t.now); },
         relayError("device-unavailable"), false, false},
        {"the host misses two pongs", [](RelayTest& t, Paired& p) { t.advance(60s, {p.controller}); },
         relayError("device-unavailable"), false, false},
        {"a host packet over 512 KiB and its header",
         [](RelayTest& t, Paired& p) { t.relay.binary(p.host.id, std::string(512 * 1024 + 10, 'v'), t.now); },
         relayError("device-unavailable"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        // Works in each round because the previous host is gone by then, through its case or
        // through the close at the end of the loop.
        Conn hostA = host(keyA);
        Paired p = streaming(hostA);
        c.end(*this, p);
        // A controller that is gone gets no farewell. Its close code is not checked, since it may
        // not have been closed in the regular way.
        if (c.toController.is_null()) {
            EXPECT_TRUE(p.controller->sent.empty());
        } else {
            EXPECT_EQ(p.controller->takeJSON(), c.toController);
            EXPECT_TRUE(p.controller->closeCode);
        }
        if (c.viewerLeft) {
            EXPECT_EQ(hostA->takeJSON(), (json{{"type", "viewer-left"}, {"offer", p.offer}}));
        }
        // Exactly the expected messages and no more, so a second "viewer-left" would fail here.
        EXPECT_TRUE(hostA->sent.empty());
        EXPECT_EQ(relay.metrics().controllers, 0u);
        EXPECT_EQ(relay.metrics().pairingsStreaming, 0u);
        EXPECT_EQ(relay.metrics().hosts, c.hostStays ? 1u : 0u);
        if (c.hostStays) {
            // Two cases change the state of a link. The host has to accept data again before the
            // next offer can reach it.
            hostA->stalled = false;
            hostA->backlog = 0;
            controller(keyA);
            EXPECT_EQ(hostA->takeJSON()["type"], "offer") << "the device takes the next controller";
            // This ends the new controller as well; otherwise the count of controllers would not
            // be zero in the next round.
            relay.closed(hostA.id, now);
        }
    }
}

// The host may hold a challenge back for 30 s after failed proofs: the relay waits longer.
TEST_F(RelayTest, AHostThatDoesNotAnswerAnOfferFreesTheController) {
    // The limit is 45 s, half as long again as the 30 s a host may hold back. Both sides answer
    // pings throughout, so the end comes from the unanswered offer and not from a lost connection.
    Conn hostA = host();
    Conn ctl = controller();
    const std::string offer = hostA->takeJSON()["offer"];
    advance(44s, {hostA, ctl});
    EXPECT_TRUE(ctl->sent.empty());
    advance(1s, {hostA, ctl});
    EXPECT_EQ(ctl->takeJSON(), relayError("device-unavailable"));
    // The late host is told as well, so it can forget the offer, and it stays registered.
    EXPECT_EQ(hostA->takeJSON(), (json{{"type", "viewer-left"}, {"offer", offer}}));
}

TEST_F(RelayTest, FailedProofsLockTheSourceOutFromTheFifthOnAndSuccessResets) {
    Conn hostA = host();
    const std::string device = SecurityTools::deviceID(keyA);
    // One proof that the host refuses at once, or, when `attended`, after asking its owner.
    auto attempt = [&](const std::string& source, bool attended = false) {
        // Each attempt runs a complete pairing from the given source up to the proof, so the
        // source must not be locked out when it starts.
        Paired p = authenticating(hostA, source);
        if (attended) send(hostA, {{"type", "awaiting-consent"}, {"offer", p.offer}});
        send(hostA, {{"type", "consent"}, {"offer", p.offer}, {"allow", false}, {"control", false}});
        // The controller has also been sent "awaiting-consent", which has to be read before the
        // refusal.
        if (attended) p.controller->take();
        EXPECT_EQ(p.controller->takeJSON(),
                  (json{{"type", "consent"}, {"allow", false}, {"control", false}}));
    };
    // Tries a connect and gives back the error, or null if it was let in. A connect that succeeds
    // is undone, with the offer cleared from the host's queue. Such a connect without a proof does
    // not count as a failure, or asking would change the count.
    auto refusedFor = [&](const std::string& source) -> json {
        Conn ctl = open(Role::controller, source);
        send(ctl, connectMessage(device, nonce1));
        const json answer = ctl->takeJSON();
        if (answer.is_object() && answer["type"] == "error") return answer;
        relay.closed(ctl.id, now);
        hostA->sent.clear();
        return nullptr;
    };
    const std::string source = "198.51.100.7";

    for (int i = 0; i < 6; ++i) attempt(source, true);  // the owner's refusals do not count
    // Each of the five is preceded by a check that the source is still let in. The lock therefore
    // starts with the fifth failure and not before.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(refusedFor(source).is_null()) << i;
        attempt(source);
    }
    // The first lock lasts 60 s. The refusal comes before the host is involved, so it gets no
    // offer.
    EXPECT_EQ(refusedFor(source), (json{{"type", "error"}, {"code", "rate-limited"}, {"retryAfter", 60}}));
    EXPECT_TRUE(hostA->sent.empty());
    EXPECT_TRUE(refusedFor("192.0.2.1").is_null()) << "another source is not held back";
    advance(59s, {hostA});
    // 60 s less the 59 that passed. Being refused during the lock does not extend it.
    EXPECT_EQ(refusedFor(source)["retryAfter"], 1);
    advance(1s, {hostA});
    // Once the lock is over a single further failure starts the next one, twice as long: 60, 120,
    // then 240 s.
    attempt(source);
    EXPECT_EQ(refusedFor(source)["retryAfter"], 120);
    advance(120s, {hostA});
    attempt(source);
    EXPECT_EQ(refusedFor(source)["retryAfter"], 240);

    advance(240s, {hostA});
    // Comes from the same source, by the default of the helper. A proof that leads to consent
    // clears its failures.
    Paired success = streaming(hostA);
    relay.closed(success.controller.id, now);
    hostA->sent.clear();
    // Four failures stay below the limit again. Without the reset, the first of them would have
    // started another lock.
    for (int i = 0; i < 4; ++i) attempt(source);
    EXPECT_TRUE(refusedFor(source).is_null()) << "success starts the count afresh";
    // The four refusals are the ones with 60, 1, 120 and 240 s to wait. Connects that were let in
    // add nothing.
    EXPECT_EQ(relay.metrics().refusals.at("rate-limited"), 4u);
}

TEST_F(RelayTest, ConnectionsAreAdmittedPerSource) {
    // The defaults: 60 attempts a minute and 32 open per source.
    for (int i = 0; i < 32; ++i) EXPECT_FALSE(relay.admit("198.51.100.7", now)) << i;
    // admit gives back nothing when it lets a connection in, and a refusal otherwise. This is the
    // 33rd while 32 are open.
    const auto full = relay.admit("198.51.100.7", now);
    ASSERT_TRUE(full);
    EXPECT_STREQ(full->code, "connection-limit");
    for (int i = 0; i < 32; ++i) relay.release("198.51.100.7");
    // With 32 admitted before, these make 60. All of them pass, so the refused 33rd did not use up
    // one of the attempts.
    for (int i = 0; i < 28; ++i) {
        EXPECT_FALSE(relay.admit("198.51.100.7", now));
        relay.release("198.51.100.7");
    }
    const auto fast = relay.admit("198.51.100.7", now);
    ASSERT_TRUE(fast);
    EXPECT_STREQ(fast->code, "connection-rate");
    // 60 a minute is one a second, so one second of waiting earns one more attempt, as the next
    // step confirms.
    EXPECT_EQ(fast->retryAfter, 1s);
    EXPECT_FALSE(relay.admit("192.0.2.1", now));
    // Everything from the first source has been released, and refused attempts were never counted
    // as open. What remains is the one from the other address.
    EXPECT_EQ(relay.metrics().connections, 1u);
    now += 1s;
    EXPECT_FALSE(relay.admit("198.51.100.7", now));
    EXPECT_EQ(relay.metrics().refusals.at("connection-limit"), 1u);
    EXPECT_EQ(relay.metrics().refusals.at("connection-rate"), 1u);
}

// Small limits, to reach them.
class SmallLimitsTest : public RelayTest {
public:
    // config() is static because it is called before the base class, and with it the relay, has
    // been built.
    SmallLimitsTest() : RelayTest(config()) {}
    static server::RelayConfig config() {
        server::RelayConfig config;
        // Two per source and five in all: small enough to tell which of the two limits stopped a
        // connection.
        config.sources.openPerSource = 2;
        config.sources.openTotal = 5;
        return config;
    }
};

TEST_F(SmallLimitsTest, ConnectionsThroughATrustedProxyCountForTheirClients) {
    const std::string proxy = "127.0.0.1";
    // Five connections from the proxy, more than one source may hold: only the total stops them.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(relay.admitFromProxy(proxy)) << i;
    // The sixth meets the total of five, which holds for a proxy as well. A refused connection is
    // not added to the count.
    EXPECT_TRUE(relay.admitFromProxy(proxy));
    EXPECT_EQ(relay.metrics().connections, 5u);

    // Their clients are counted once known, each on its own.
    EXPECT_FALSE(relay.claim("203.0.113.9", proxy, now));
    EXPECT_FALSE(relay.claim("203.0.113.9", proxy, now));
    // The client already holds two places. The connection itself is still open and still counts in
    // the total until releaseUnclaimed below.
    const auto third = relay.claim("203.0.113.9", proxy, now);
    ASSERT_TRUE(third);
    EXPECT_STREQ(third->code, "connection-limit");
    EXPECT_FALSE(relay.claim("198.51.100.7", proxy, now));
    EXPECT_EQ(relay.metrics().connections, 5u) << "a claim adds nothing to the total";

    // A connection passed on to another client frees its first client's place.
    relay.unclaim("203.0.113.9");
    // Passes because unclaim took the client from two places to one; the connection given up there
    // still counts in the total.
    EXPECT_FALSE(relay.claim("203.0.113.9", proxy, now));
    // There are two ways to give a connection back. This one lowers the total alone, as no client
    // holds it, from 5 to 4; release also frees the client's place and leaves 3.
    relay.releaseUnclaimed();  // the refused third
    relay.release("203.0.113.9");
    EXPECT_EQ(relay.metrics().connections, 3u);
    // One direct connection and one from the proxy fill the total up to five again, so both kinds
    // draw on the same count.
    EXPECT_FALSE(relay.admit("192.0.2.1", now));
    EXPECT_FALSE(relay.admitFromProxy(proxy));
    EXPECT_TRUE(relay.admitFromProxy(proxy));

    std::string all;
    for (const auto& line : log) all += line + "\n";
    // With a proxy in between, the log names the client and the proxy. Without a known client, it
    // names the proxy alone.
    EXPECT_NE(all.find("connection from 203.0.113.9 via 127.0.0.1: refused (connection-limit)"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("connection from 127.0.0.1: refused (connection-limit)"), std::string::npos) << all;
    const Conn controller = open(Role::controller, "203.0.113.9");
    EXPECT_EQ(log.back(), "controller " + std::to_string(controller.id) + " from 203.0.113.9: connected");
    // The last argument is the proxy the connection came through. open() in the fixture leaves it
    // out, which is why the line before has no "via".
    const auto id =
        relay.open(Role::controller, std::make_shared<FakeRelayLink>(), "203.0.113.9", now, proxy);
    EXPECT_EQ(log.back(), "controller " + std::to_string(id) + " from 203.0.113.9 via 127.0.0.1: connected");
}

TEST_F(RelayTest, ShutdownClosesEveryWebSocketAsGoingAway) {
    Conn hostA = host();
    Paired p = streaming(hostA);
    Conn waiting = open(Role::controller);
    relay.shutdown();
    // Covers a registered host, a controller in a pairing and one that has sent nothing yet. All
    // three get the same close code, whatever their state.
    for (const auto* conn : {&hostA, &p.controller, &waiting}) {
        EXPECT_EQ((*conn)->closeCode, server::CloseCode::goingAway);
    }
    EXPECT_EQ(relay.metrics().hosts, 0u);
}

TEST_F(RelayTest, LogsTellWhatHappenedAndNoSecret) {
    Conn hostA = host();
    Paired p = streaming(hostA);
    relay.closed(p.controller.id, now);
    Conn refused = open(Role::controller);
    send(refused, connectMessage(SecurityTools::deviceID(keyB), nonce1));
    relay.closed(hostA.id, now);

    // Joined into one text, so that a single search covers all lines.
    std::string all;
    for (const auto& line : log) all += line + "\n";
    // The key, the nonce, the proof, the salt and the offer have all passed through the relay by
    // now. In the log, a pairing goes by a number of its own instead of its offer.
    for (const auto& secret : {keyA, nonce1, proof, salt, p.offer}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    }
    const std::string device = SecurityTools::deviceID(keyA);
    // The vector's type is spelled out because the list mixes literals and strings, from which no
    // common type can be deduced. The numbers hold because connections count from 1 in the order
    // this test opens them.
    for (const std::string& expected : std::vector<std::string>{
             "host 1 from 203.0.113.1: connected", "(device " + device + "): registered",
             "pairing 1: controller 2", "pairing 1: streaming h264 hd with acknowledgements, control",
             "pairing 1: ended, controller disconnected", "refused (device-unavailable)",
             "(device " + device + "): unregistered"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in\n" << all;
    }
}

TEST_F(RelayTest, AProofLateByTheProofTimeoutCountsAsFailed) {
    Conn hostA = host();
    // A controller that never proves: the device is free again after 15 s.
    auto holdWithoutProof = [&](const std::string& source) {
        Paired p = challenged(hostA, source);
        // At 14 s neither side has heard anything; the 15th second ends the pairing. Both answer
        // pings, so only the absent proof can be the cause.
        advance(14s, {hostA, p.controller});
        EXPECT_TRUE(p.controller->sent.empty());
        EXPECT_TRUE(hostA->sent.empty());
        advance(1s, {hostA, p.controller});
        EXPECT_EQ(p.controller->takeJSON(), relayError("protocol"));
        EXPECT_EQ(p.controller->closeCode, server::CloseCode::policy);
        EXPECT_EQ(hostA->takeJSON(), (json{{"type", "viewer-left"}, {"offer", p.offer}}));
    };
    // Five pairings without a proof count like five wrong ones and start the same 60 s lock.
    // Otherwise a controller could keep a device occupied again and again at no cost.
    for (int i = 0; i < 5; ++i) holdWithoutProof("198.51.100.7");
    EXPECT_EQ(relay.metrics().pairingsPending, 0u);

    Conn locked = controller(keyA, "198.51.100.7");
    EXPECT_EQ(locked->takeJSON(), (json{{"type", "error"}, {"code", "rate-limited"}, {"retryAfter", 60}}));
    EXPECT_TRUE(hostA->sent.empty());

    // A proof in time goes through, and so does a pairing that waits for its owner's consent.
    Paired inTime = challenged(hostA, "192.0.2.1");
    // Another source, as the first is locked out. One second before the limit the proof still
    // counts.
    advance(14s, {hostA, inTime.controller});
    send(inTime.controller, {{"type", "authenticate"}, {"proof", proof}});
    EXPECT_EQ(hostA->takeJSON()["type"], "authenticate");
    // Far beyond the 15 s: the limit covers the wait for the proof and ends with it, so an owner
    // may take longer to decide.
    advance(60s, {hostA, inTime.controller});
    EXPECT_TRUE(inTime.controller->sent.empty());
    EXPECT_FALSE(inTime.controller->closeCode);
}

TEST_F(RelayTest, ASourceRegistersAtMostItsShareOfHosts) {
    std::vector<Conn> hosts;
    // The index picks the last digit of the key, so the eight keys end in 0 to 7 and are all
    // different. host() registers them from one address, which uses up its share.
    for (int i = 0; i < 8; ++i) hosts.push_back(host(std::string(63, 'a') + "0123456789abcdef"[i]));
    Conn ninth = open(Role::host, "203.0.113.1");
    send(ninth, hello(keyB));
    EXPECT_EQ(ninth->takeJSON(), (json{{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}));
    EXPECT_EQ(ninth->closeCode, server::CloseCode::normal);
    // The host sees the same answer as for a key already in use, while the metrics keep the two
    // causes apart.
    EXPECT_EQ(relay.metrics().refusals.at("hosts-per-source"), 1u);
    // at() throws for an unknown name, so the entry has to exist even while its count is zero.
    EXPECT_EQ(relay.metrics().refusals.at("registration-busy"), 0u);

    Conn elsewhere = open(Role::host, "203.0.113.2");
    send(elsewhere, hello(keyB));
    EXPECT_EQ(elsewhere->takeJSON()["type"], "ready") << "another source has its own share";
    // Both closes are needed for the last step: this one frees keyB, the next frees a place in the
    // first source's share. host() then registers keyB from that source.
    relay.closed(elsewhere.id, now);
    relay.closed(hosts[3].id, now);
    host(keyB);
}

TEST_F(RelayTest, OutsideTextReachesTheLogEscaped) {
    Conn hostA = host();
    Paired p = challenged(hostA);
    // The made-up type holds a line break and a terminal control sequence. Written out as it is,
    // it would look like a separate log line about a host that never registered.
    send(p.controller, {{"type", "frame-ack\nhost 9 from 192.0.2.9 (device 4175583573): registered\x1b[2J"}});
    EXPECT_EQ(p.controller->takeJSON(), relayError("protocol"));
    std::string refusal;
    for (const auto& line : log) {
        // Checked for each line and not just the refusal, since the same text could be logged
        // elsewhere too.
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
        if (line.find("unexpected") != std::string::npos) refusal = line;
    }
    // Each control character becomes \x and two hex digits: the line break turns into \x0a. The
    // raw string keeps the backslashes literal, so the text compared is the escaped one.
    EXPECT_NE(refusal.find(R"(unexpected "frame-ack\x0ahost 9 from 192.0.2.9 (device 4175583573): registered\x1b[2J")"),
              std::string::npos)
        << refusal;
}

// The two stream members of a hello are optional, unlike the ones whose absence is refused: the
// host registers and the relay takes both as not supported.
TEST_F(RelayTest, AHostWithoutStreamMembersGetsPicturesWithoutAcknowledgements) {
    Conn pictures = open(Role::host, "203.0.113.1");
    json message = hello(keyA);
    message.erase("frameAck");
    message.erase("videoCodecs");
    send(pictures, message);
    EXPECT_EQ(pictures->takeJSON()["type"], "ready");
    Paired p = authenticating(pictures);
    send(pictures, {{"type", "consent"}, {"offer", p.offer}, {"allow", true}, {"control", true}});
    // The controller's connect is the same that led to acknowledgements and a codec elsewhere.
    // Here the host's side lacks both, so frameAck is false and no codec or window is named.
    const json accepted{{"type", "accepted"}, {"control", true}, {"frameAck", false}, {"streamQuality", "hd"}};
    json hostCopy = accepted;
    hostCopy["offer"] = p.offer;
    EXPECT_EQ(pictures->takeJSON(), hostCopy);
    EXPECT_EQ(p.controller->takeJSON()["type"], "consent");
    EXPECT_EQ(p.controller->takeJSON(), accepted);
}

// A relay whose device pins live in a state directory.
struct StateDir {
    // Owns the directory for the length of a test, so it has to outlive the relay that writes into
    // it.
    TempDir dir;
    // The file the relay keeps its pins in, below the configured state directory.
    std::filesystem::path pins() const { return dir.path() / "device-pins"; }
    server::RelayConfig config() const {
        server::RelayConfig config;
        config.stateDir = dir.path().string();
        // A pin lasts 180 days without its device; the expiry test steps up to this number.
        config.pinDays = std::chrono::days(180);
        return config;
    }
};

// The order of the base classes matters: StateDir is built first, so the directory exists when
// config() is passed to RelayTest, and it is destroyed last, after the relay.
class PinnedRelayTest : protected StateDir, public RelayTest {
public:
    PinnedRelayTest() : RelayTest(config()) {}
};

TEST_F(PinnedRelayTest, TheFirstKeyHoldsItsDeviceIdAndTheFileKeepsIt) {
    Conn first = host(keyA);
    relay.closed(first.id, now);
    // Read while the relay is still running, so the pin must have reached the file by now and not
    // only at shutdown.
    std::ifstream in(pins());
    std::stringstream text;
    text << in.rdbuf();
    // The line holds the device ID, a hash in place of the key, and the day, which comes from the
    // fixture's calendar.
    EXPECT_NE(text.str().find("pin " + SecurityTools::deviceID(keyA) + " " + server::keyHash(keyA) + " 2026-03-14\n"),
              std::string::npos)
        << text.str();
    // A pin binds the ID to its key and does not block that key: the same host registers again
    // after leaving.
    host(keyA);
}

// A plain TEST, because the file has to be written before the relay is built, and a fixture would
// build the relay first.
TEST(PinnedRelay, AnotherKeyForAPinnedIdIsRefusedUntilThePinExpires) {
    // Keys for one device ID are found only by grinding: the pin of another key is written
    // into the file the way the relay writes it.
    StateDir state;
    const std::string device = SecurityTools::deviceID(keyA);
    std::filesystem::create_directories(state.dir.path());
    // The unnamed stream is closed at the end of this statement, so the line is completely in the
    // file when the relay starts.
    std::ofstream(state.pins()) << "pin " << device << " " << server::keyHash(keyB) << " 2026-03-14\n";

    // RelayTest can be used as an object only once TestBody is defined, so an empty one is given.
    // `state` is declared earlier and therefore outlives the relay in here.
    struct Pinned : RelayTest {
        explicit Pinned(const server::RelayConfig& config) : RelayTest(config) {}
        void TestBody() override {}
    } t(state.config());
    const auto sizeBefore = std::filesystem::file_size(state.pins());
    // Does what host() does without expecting "ready", because the answer is what changes between
    // the calls.
    auto attempt = [&] {
        RelayTest::Conn conn = t.open(Role::host, "203.0.113.1");
        t.send(conn, hello(keyA));
        return conn->takeJSON();
    };
    // No retry is suggested, unlike for a busy registration: trying again soon would not help
    // while the pin holds.
    EXPECT_EQ(attempt(), (json{{"type", "error"}, {"code", "device-claimed"}, {"retry", false}}));
    EXPECT_EQ(std::filesystem::file_size(state.pins()), sizeBefore) << "a refused hello writes nothing";
    EXPECT_EQ(t.relay.metrics().refusals.at("device-claimed"), 1u);

    // 180 days without the device: released at the first tick of that day.
    t.wall += std::chrono::days(179);
    // Pins are let go on a tick, so the calendar alone would change nothing. After 179 days the
    // pin is still in force.
    t.advance(1s);
    EXPECT_EQ(attempt()["code"], "device-claimed");
    t.wall += std::chrono::days(1);
    t.advance(1s);
    // With one more day the 180 are complete, and keyA gets the ID although the file named another
    // key's hash.
    EXPECT_EQ(attempt(), (json{{"type", "ready"}, {"deviceId", device}}));
}

}  // namespace
}  // namespace rh::test
