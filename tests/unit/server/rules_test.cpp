// The relay's pure rules: hello and connect validation, negotiation, the rewriting for the host,
// the lockout schedule and the metrics text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/limits.h"
#include "server/metrics.h"
#include "server/relay_rules.h"

namespace rh::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Length and case matter here, since the tests refuse a key of 62 characters and one in capitals.
// The nonce below has the same length of 64, and its tests likewise refuse 63 characters and
// capitals.
const std::string key = std::string(64, 'e');
const std::string nonce = std::string(64, '0');

// Returns a fresh object on each call, so a test may erase or replace members without touching
// another test's message. The inner braces around the codec make an array of one text, not a plain
// text.
json hello() {
    return {{"role", "agent-v2"},  {"key", key},       {"name", "Studio"},
            {"passwordSet", true}, {"frameAck", true}, {"videoCodecs", {"h264-avcc"}}};
}

// A hello changed in one member, and whether the relay refuses it.
struct HelloCase {
    const char* what;
    const char* member;
    json value;  // null: the member is removed
};

// Applies one change at a time to its own copy of the base. A refusal can then come from that
// member alone, provided the base itself passes, so each caller first asserts that it does.
void expectRefused(const json& base, const std::vector<HelloCase>& cases) {
    for (const auto& c : cases) {
        json message = base;
        if (c.value.is_null())
            message.erase(c.member);
        else
            message[c.member] = c.value;
        EXPECT_FALSE(parseHello(message)) << c.what;
    }
}

TEST(Hello, OnlyExactlyWhatAHostSendsPasses) {
    // Stops the test here if the message is refused, because the next lines dereference the result
    // and an empty optional must not be dereferenced.
    ASSERT_TRUE(parseHello(hello()));
    EXPECT_EQ(parseHello(hello())->key, key);
    EXPECT_EQ(parseHello(hello())->videoCodecs, std::vector<std::string>{"h264-avcc"});
    // The last character takes three bytes in UTF-8, so this name has 80 scalars in 82 bytes. It
    // passes, while the same name plus "b" has 81 scalars and is refused below: the limit counts
    // scalars, not bytes.
    const std::string eighty = std::string(79, 'a') + "岚";
    json longest = hello();
    longest["name"] = eighty;
    EXPECT_TRUE(parseHello(longest)) << "80 scalars, more bytes";

    // Three rules show in this table. frameAck and videoCodecs stand or fall together, so removing
    // either one refuses the hello. Booleans must be real booleans, so 1 does not count as true.
    // Unknown members refuse the whole message, unlike in a connect, where they are ignored.
    expectRefused(hello(), {
        {"no role", "role", nullptr},
        {"another role", "role", "agent-v1"},
        {"a short key", "key", std::string(62, 'e')},
        {"an uppercase key", "key", std::string(64, 'E')},
        {"a key that is no text", "key", 7},
        {"no name", "name", nullptr},
        {"an empty name", "name", ""},
        {"81 scalars", "name", eighty + "b"},
        {"passwordSet false", "passwordSet", false},
        {"passwordSet 1", "passwordSet", 1},
        {"frameAck false", "frameAck", false},
        {"codecs without frameAck", "frameAck", nullptr},
        {"no codecs", "videoCodecs", nullptr},
        {"another codec", "videoCodecs", {"vp8"}},
        {"two codecs", "videoCodecs", {"h264-avcc", "vp8"}},
        {"a codec text", "videoCodecs", "h264-avcc"},
        {"a type", "type", "hello"},
        {"a seventh member", "extra", 1},
    });
    // Input that is no object must give an empty result too, rather than an exception from looking
    // up a member.
    EXPECT_FALSE(parseHello(json::array()));
    EXPECT_FALSE(parseHello(nullptr));
}

// Covers the second valid shape of a hello, four members instead of six. The missing pair reads as
// frameAck false and an empty codec list.
TEST(Hello, WithoutTheStreamMembersIsAHostOfPicturesWithoutAcknowledgements) {
    json pictures = hello();
    pictures.erase("frameAck");
    pictures.erase("videoCodecs");
    const auto parsed = parseHello(pictures);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->frameAck);
    EXPECT_TRUE(parsed->videoCodecs.empty());

    // Here the base lacks both stream members, so these cases add one of them instead of removing
    // it. That checks the pairing rule from the other side.
    expectRefused(pictures, {
        {"no role", "role", nullptr},
        {"no passwordSet", "passwordSet", nullptr},
        {"frameAck alone", "frameAck", true},
        {"codecs alone", "videoCodecs", {"h264-avcc"}},
        {"an unknown member", "extra", 1},
        {"a type", "type", "hello"},
    });
}

// The codec order is deliberate test data: vp9 stands first, and the parsed list is later compared
// in that same order.
json connect() {
    return {{"type", "connect"},         {"deviceId", "4175583573"}, {"nonce", nonce},
            {"streamQuality", "smooth"}, {"frameAck", true},         {"videoCodecs", {"vp9", "h264-avcc"}}};
}

TEST(Connect, ValidatesEveryMemberAndIgnoresOthers) {
    const auto request = parseConnect(connect());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->deviceId, "4175583573");
    EXPECT_EQ(request->nonce, nonce);
    EXPECT_EQ(request->streamQuality, "smooth");
    EXPECT_TRUE(request->frameAck);
    EXPECT_EQ(request->videoCodecs, (std::vector<std::string>{"vp9", "h264-avcc"}));

    struct Case {
        const char* member;
        json value;  // null: the member is removed
        bool passes;
    };
    // Accepted and refused changes share one table. A missing codec list is fine, but a missing
    // frameAck is not. A device ID is a text of ten digits that does not start with 0: nine
    // digits, eleven digits, a letter inside and a JSON number all fail. Quality names are
    // case-sensitive, and a list of 17 codecs is too long.
    const Case cases[] = {
        {"videoCodecs", nullptr, true},
        {"videoCodecs", json::array(), true},
        {"extra", "ignored", true},
        {"type", "offer", false},
        {"type", nullptr, false},
        {"deviceId", "0175583573", false},
        {"deviceId", "417558357", false},
        {"deviceId", "41755835730", false},
        {"deviceId", "41755835a3", false},
        {"deviceId", 4175583573, false},
        {"nonce", std::string(63, '0'), false},
        {"nonce", std::string(64, 'F'), false},
        {"nonce", nullptr, false},
        {"streamQuality", "HD", false},
        {"streamQuality", nullptr, false},
        {"frameAck", 1, false},
        {"frameAck", nullptr, false},
        {"videoCodecs", "h264-avcc", false},
        {"videoCodecs", {1}, false},
        {"videoCodecs", json(std::vector<std::string>(17, "x")), false},
    };
    for (const auto& c : cases) {
        json message = connect();
        if (c.value.is_null())
            message.erase(c.member);
        else
            message[c.member] = c.value;
        // Compares only whether a result exists, so one loop serves both outcomes. The values of a
        // good request are checked before the table.
        EXPECT_EQ(parseConnect(message).has_value(), c.passes) << c.member << " " << c.value;
    }
}

TEST(Negotiation, VideoAndAcknowledgementsOnlyWhenBothSidesTakeThem) {
    const std::vector<std::string> h264{"h264-avcc"};
    // The members are key, name, frameAck and codecs, in that order. The second host is the parsed
    // form of a hello without the stream members.
    const HostHello videoHost{key, "Studio", true, h264};
    const HostHello pictureHost{key, "Studio", false, {}};
    struct Case {
        HostHello host;
        std::vector<std::string> controller;
        bool frameAck;
        std::string quality;
        // Reads as acknowledgements, quality, video. The quality is the controller's own choice in
        // each row and does not depend on the host.
        Negotiation result;
    };
    // Acknowledgements need a yes from both sides. Video needs that and h264-avcc in both lists:
    // row three shares the codec but the controller does not acknowledge, so video is off as well.
    // Row four acknowledges but lists no codec, so it keeps the acknowledgements and falls back to
    // pictures.
    const Case cases[] = {
        {videoHost, h264, true, "hd", {true, "hd", true}},
        {videoHost, {"vp9", "h264-avcc"}, true, "smooth", {true, "smooth", true}},
        {videoHost, h264, false, "hd", {false, "hd", false}},
        {videoHost, {}, true, "smooth", {true, "smooth", false}},
        {videoHost, {"vp9"}, true, "hd", {true, "hd", false}},
        {{key, "Studio", true, {}}, h264, true, "hd", {true, "hd", false}},
        {pictureHost, h264, true, "hd", {false, "hd", false}},
        {pictureHost, {}, false, "smooth", {false, "smooth", false}},
    };
    for (const auto& c : cases) {
        ConnectRequest request{"4175583573", nonce, c.quality, c.frameAck, c.controller};
        EXPECT_EQ(negotiate(c.host, request), c.result)
            << c.host.frameAck << " " << c.frameAck << " " << c.quality;
    }
}

TEST(Negotiation, AcceptedCarriesTheWindowExactlyWithVideo) {
    // With video on, videoCodec and videoWindow appear together. The optional third argument
    // becomes the offer member.
    EXPECT_EQ(acceptedMessage({true, "smooth", true}, false, std::string("ab")),
              (json{{"type", "accepted"},
                    {"offer", "ab"},
                    {"control", false},
                    {"frameAck", true},
                    {"streamQuality", "smooth"},
                    {"videoCodec", "h264-avcc"},
                    {"videoWindow", 6}}));
    // Without video both video members are absent rather than null or zero, and without a third
    // argument so is the offer. Whole objects are compared, so a stray member would fail.
    EXPECT_EQ(acceptedMessage({false, "hd", false}, true),
              (json{{"type", "accepted"}, {"control", true}, {"frameAck", false}, {"streamQuality", "hd"}}));
}

TEST(ForwardedToHost, StampsTheOfferAndKeepsOnlyWhatTheHostReads) {
    const std::string offer = std::string(32, 'd');
    struct Case {
        json message;
        json forwarded;  // null: refused
    };
    // The relay's own offer and nonce replace whatever the controller wrote: "mine" and "x" do not
    // get through. A frame-ack is cut down to its known members and needs a numeric seq, while an
    // input keeps its other members, such as dy, but needs a text as kind. Other types are
    // refused, even ones the protocol uses elsewhere, such as accepted.
    const Case cases[] = {
        {{{"type", "authenticate"}, {"proof", "p"}, {"nonce", "mine"}},
         {{"type", "authenticate"}, {"offer", offer}, {"nonce", nonce}, {"proof", "p"}}},
        {{{"type", "authenticate"}}, nullptr},
        {{{"type", "frame-ack"}, {"seq", 2.0}, {"offer", "x"}, {"more", 1}},
         {{"type", "frame-ack"}, {"offer", offer}, {"seq", 2.0}}},
        {{{"type", "frame-ack"}, {"seq", true}}, nullptr},
        {{{"type", "input"}, {"kind", "scroll"}, {"dy", -3}},
         {{"type", "input"}, {"kind", "scroll"}, {"dy", -3}, {"offer", offer}}},
        {{{"type", "input"}, {"kind", 1}}, nullptr},
        {{{"type", "viewer-left"}}, nullptr},
        {{{"type", "accepted"}}, nullptr},
        {json::array(), nullptr},
    };
    for (const auto& c : cases) {
        const auto forwarded = forwardedToHost(c.message, offer, nonce);
        // An empty result turns into JSON null, which is how the table writes a refusal, so one
        // comparison covers both outcomes.
        EXPECT_EQ(forwarded.value_or(nullptr), c.forwarded) << c.message;
    }
    // The opposite direction: a message from the host loses its offer before it goes on, and the
    // rest stays as it was.
    EXPECT_EQ(withoutOffer({{"type", "consent"}, {"offer", offer}, {"allow", false}}),
              (json{{"type", "consent"}, {"allow", false}}));
}

TEST(Lockout, FromTheAllowedFailureOnDoublingUpToTheLongest) {
    struct Case {
        std::uint32_t failures;
        std::optional<std::chrono::seconds> lockout;
    };
    // With 5 allowed, the fifth failure already locks. The time is 60 s doubled once per further
    // failure: 10 failures give 60 × 32 = 1920 s, and 11 would give 3840 s, so the cap of 3600 s
    // applies. The row with 1000 checks that the doubling stops at the cap instead of overflowing.
    const Case cases[] = {{0, std::nullopt}, {4, std::nullopt}, {5, 60s},    {6, 120s},    {7, 240s},
                          {10, 1920s},       {11, 3600s},       {12, 3600s}, {1000, 3600s}};
    for (const auto& c : cases) EXPECT_EQ(lockoutAfter(c.failures, 5, 60s, 3600s), c.lockout) << c.failures;
    EXPECT_EQ(lockoutAfter(1000, 0, 60s, 3600s), std::nullopt) << "0 allowed: never";
}

TEST(ProofBackoff, KeepsAtMostItsRecordsAndNeverDropsALockoutForAnother) {
    using namespace std::chrono_literals;
    server::BackoffPolicy policy;
    policy.allowedFailures = 2;
    policy.maxRecords = 3;
    server::ProofBackoff backoff(policy);
    // Times are passed in rather than read from a clock, so the test needs no waiting.
    const server::Time t0 = server::Time{} + 1000h;
    const std::string device = "4175583573";
    backoff.failed("a", device, t0);
    backoff.failed("a", device, t0 + 1s);  // locked for 60 s
    backoff.failed("b", device, t0 + 2s);
    backoff.failed("c", device, t0 + 3s);
    // At this point a is locked and b and c have one failure each. The last failure of a is older
    // than b's, yet a stays because it is locked.
    backoff.failed("d", device, t0 + 4s);  // pushes out b, the oldest without a lockout
    EXPECT_EQ(backoff.tracked(), 3u);
    EXPECT_TRUE(backoff.lockedFor("a", device, t0 + 4s));
    // Had the earlier failure of b survived, this would be its second and would lock it.
    backoff.failed("b", device, t0 + 5s);  // pushes out c; b starts afresh
    EXPECT_FALSE(backoff.lockedFor("b", device, t0 + 5s)) << "its first failure was forgotten";
    backoff.failed("b", device, t0 + 6s);
    // Asked at the very moment of the failure, so the whole 60 s remain.
    EXPECT_EQ(backoff.lockedFor("b", device, t0 + 6s), 60s);

    // Every record locked: the lockout that ends first goes.
    backoff.failed("d", device, t0 + 7s);
    // The lockouts now end at 61 s for a, 66 s for b and 67 s for d, counted from t0. So a makes
    // room for e.
    backoff.failed("e", device, t0 + 8s);
    backoff.failed("e", device, t0 + 9s);
    EXPECT_FALSE(backoff.lockedFor("a", device, t0 + 9s));
    EXPECT_TRUE(backoff.lockedFor("b", device, t0 + 9s));
    EXPECT_TRUE(backoff.lockedFor("d", device, t0 + 9s));
    EXPECT_TRUE(backoff.lockedFor("e", device, t0 + 9s));
    EXPECT_EQ(backoff.tracked(), 3u);
}

TEST(ProofBackoff, ForgetsARecordADayAfterItsLastFailureOnceItsLockoutEnded) {
    using namespace std::chrono_literals;
    server::BackoffPolicy policy;
    policy.allowedFailures = 1;
    // Longer than the day a record is kept, so that the two conditions for forgetting can be told
    // apart.
    policy.first = 30h;
    policy.longest = 30h;
    server::ProofBackoff backoff(policy);
    const server::Time t0 = server::Time{} + 1000h;
    backoff.failed("locked", "4175583573", t0);  // locked for 30 h
    // Allowing 0 failures turns lockouts off but still records failures, which leaves the age of
    // the last failure as the one thing that decides.
    server::BackoffPolicy open = policy;
    open.allowedFailures = 0;
    server::ProofBackoff unlocked(open);
    unlocked.failed("a", "4175583573", t0);
    unlocked.failed("b", "4175583573", t0 + 1h);
    // The limit is inclusive: one second short of a day keeps a, exactly a day drops it. The
    // record of b is an hour younger and stays.
    unlocked.forgetOld(t0 + 24h - 1s);
    EXPECT_EQ(unlocked.tracked(), 2u);
    unlocked.forgetOld(t0 + 24h);
    EXPECT_EQ(unlocked.tracked(), 1u);
    // Moves the end of b's record from t0 + 25h to t0 + 26h, which the next two calls check from
    // both sides.
    unlocked.failed("b", "4175583573", t0 + 2h);  // later failure: kept longer
    unlocked.forgetOld(t0 + 25h);
    EXPECT_EQ(unlocked.tracked(), 1u);
    unlocked.forgetOld(t0 + 26h);
    EXPECT_EQ(unlocked.tracked(), 0u);

    // The last failure is more than a day old by now, but the lockout runs until t0 + 30h and
    // holds the record until then.
    backoff.forgetOld(t0 + 29h);
    EXPECT_EQ(backoff.tracked(), 1u) << "still locked";
    backoff.forgetOld(t0 + 30h);
    EXPECT_EQ(backoff.tracked(), 0u);
}

TEST(Metrics, PrometheusTextHasEveryFamilyWithItsType) {
    RelayMetrics m;
    m.connections = 5;
    m.hosts = 2;
    m.controllers = 1;
    m.pairingsPending = 1;
    m.pairingsStreaming = 3;
    // Too large for 32 bits, so a narrower counter or a rounded, exponent-style number in the text
    // would show.
    m.bytesHostToController = 123456789012;
    m.bytesControllerToHost = 42;
    // A code with a count of 0 must still get its line, so that its series exists before the first
    // refusal.
    m.refusals = {{"busy", 7}, {"protocol", 0}};
    const std::string text = prometheusText(m);
    // Where a type line and its sample share one string, the sample has to follow directly. The
    // order of the families among themselves is left open.
    for (const char* line :
         {"# TYPE remote_relay_connections gauge\nremote_relay_connections 5\n",
          "# TYPE remote_relay_hosts gauge\nremote_relay_hosts 2\n", "remote_relay_controllers 1\n",
          "remote_relay_pairings{state=\"pending\"} 1\n", "remote_relay_pairings{state=\"streaming\"} 3\n",
          "# TYPE remote_relay_relayed_bytes_total counter\n",
          "remote_relay_relayed_bytes_total{direction=\"host_to_controller\"} 123456789012\n",
          "remote_relay_relayed_bytes_total{direction=\"controller_to_host\"} 42\n",
          "# TYPE remote_relay_refusals_total counter\n", "remote_relay_refusals_total{code=\"busy\"} 7\n",
          "remote_relay_refusals_total{code=\"protocol\"} 0\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The Prometheus text format requires the last line to end with a line feed.
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace rh::server
