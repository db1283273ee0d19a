// What a relay or a controller cannot make the host do: stop the service with content a browser
// can produce, guess the password at full speed, or replay a recorded proof after a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/host/pairing_fixture.h"

namespace rh::test {
namespace {

using nlohmann::json;
using Hardening = PairingFixture;

const std::string kWrong(64, '0');

// JSON that escapes half of a surrogate pair, as a page that cut a string inside an emoji sends.
WebSocketMessage damaged(const std::string& text) {
    return {WebSocketMessage::Kind::text, text};
}

TEST_F(Hardening, LoneSurrogatesAreRefusedWithTheirMessageAndNeverStopTheService) {
    startStreaming(json::object(), true);
    capture().finishStart(true);
    deliverRaw(damaged(R"({"type":"input","kind":"text","text":"\ud83d"})"));
    deliverRaw(damaged(R"({"type":"input","kind":"text","text":"ok \udc00"})"));
    EXPECT_TRUE(events.events.empty()) << "damaged input is dropped";
    deliverRaw(damaged(R"({"type":"viewer-left","offer":"\udc00"})"));
    EXPECT_TRUE(streaming()) << "a damaged identifier names no pairing";
    deliver({{"type", "input"}, {"kind", "text"}, {"text", "ok"}});
    EXPECT_FALSE(events.events.empty()) << "the next valid input is typed";
    deliver({{"type", "viewer-left"}, {"offer", kOffer}});
    drain();

    // An offer whose nonce is damaged is ignored, and so is its nonce.
    deliverRaw(damaged(R"({"type":"offer","offer":")" + offerId(2) + R"(","nonce":"\udc00"})"));
    EXPECT_TRUE(drain().empty());
    // A damaged proof is a wrong proof.
    offer(offerId(3), nonceText(3));
    drain();
    deliverRaw(damaged(R"({"type":"authenticate","offer":")" + offerId(3) + R"(","nonce":")" + nonceText(3) +
                       R"(","proof":"\ud800"})"));
    EXPECT_EQ(sent(), std::vector<json>{refusal(offerId(3))});

    EXPECT_TRUE(serviceOn());
    EXPECT_TRUE(prefs.values[PrefKey::service]);
    EXPECT_EQ(task().closeCode, std::nullopt);
    EXPECT_EQ(title(), T(Text::titleOnline));
}

class Guessing : public PairingFixture {
protected:
    // A fresh offer; answers whether its challenge came at once.
    bool offerAnsweredAtOnce() {
        offer(offerId(next), nonceText(next));
        return !drain().empty();
    }
    // The controller of the current offer sends a wrong proof and is refused.
    void failProof() {
        authenticate(offerId(next), nonceText(next), kWrong);
        ASSERT_EQ(sent(), std::vector<json>{refusal(offerId(next))});
        ++next;
    }
    std::uint64_t next = 1;
};

TEST_F(Guessing, AfterFiveFailuresEachChallengeWaitsLongerUntilAValidProof) {
    startRegistered(false);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(offerAnsweredAtOnce()) << i;
        failProof();
    }
    EXPECT_EQ(detail(), T(Text::pairingEnded) + format(Text::failedProofsNote, {"5"}));

    for (const double delay : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        SCOPED_TRACE(delay);
        EXPECT_FALSE(offerAnsweredAtOnce());
        // A proof sent without waiting for the challenge is not even looked at.
        authenticate(offerId(next), nonceText(next), proofFor(nonceText(next)));
        offer(offerId(next + 100), nonceText(next + 100));
        advance(delay - 0.01);
        EXPECT_TRUE(drain().empty());
        advance(0.01);
        const auto challenge = sent();
        ASSERT_EQ(challenge.size(), 1u);
        EXPECT_EQ(challenge[0]["type"], "challenge");
        EXPECT_EQ(challenge[0]["offer"], offerId(next));
        failProof();
    }

    // A valid proof starts over.
    offer(offerId(next), nonceText(next));
    advance(30);
    drain();
    authenticate(offerId(next), nonceText(next), proofFor(nonceText(next)));
    EXPECT_EQ(title(), T(Text::titleAwaitingOwner));
    deliver({{"type", "viewer-left"}, {"offer", offerId(next++)}});
    EXPECT_EQ(detail(), T(Text::pairingEnded)) << "no failures left to report";
    EXPECT_TRUE(offerAnsweredAtOnce());
}

TEST_F(Guessing, FailuresAndSpentNoncesSurviveARestart) {
    startRegistered(false);
    for (int i = 0; i < 6; ++i) {
        offer(offerId(next), nonceText(next));
        advance(30);
        drain();
        failProof();
    }
    const auto stored = json::parse(*state.contents);
    EXPECT_EQ(stored["failedProofs"], 6);
    EXPECT_EQ(stored["nonces"].size(), 6u);

    // The program starts again with the same state: the seventh try waits as the sixth would
    // have been followed, and the offers recorded before the restart are never answered again.
    host->terminate();
    host = makeHost();
    sockets.tasks.clear();
    captures.captures.clear();
    startRegistered(false);
    for (std::uint64_t recorded = 1; recorded <= 6; ++recorded) {
        offer(offerId(50 + recorded), nonceText(recorded));
        advance(60);
        EXPECT_TRUE(drain().empty()) << "nonce " << recorded;
    }
    EXPECT_FALSE(offerAnsweredAtOnce());
    advance(1.99);
    EXPECT_TRUE(drain().empty());
    advance(0.01);
    EXPECT_EQ(sent().size(), 1u) << "six failures in a row: the challenge waits 2 s";
}

TEST_F(Guessing, ADamagedStateFileCountsAsEmptyAndIsReplaced) {
    for (const char* contents : {"garbage", R"({"failedProofs":-1,"nonces":[]})", R"({"failedProofs":9,"nonces":["AB"]})"}) {
        SCOPED_TRACE(contents);
        FakeHostPlatform world;
        world.state.contents = contents;
        auto fresh = world.makeHost();
        EXPECT_EQ(world.state.writes, 1);
        EXPECT_EQ(json::parse(*world.state.contents), (json{{"failedProofs", 0}, {"nonces", json::array()}}));
    }
    startRegistered(false);
    EXPECT_TRUE(offerAnsweredAtOnce());
}

// A relay that stops taking messages: what the host sends waits, up to eight messages, and the
// ninth ends the connection. Here the ninth is a pairing's own answer (the unattended consent,
// or a refusal): the connection's failure must end that pairing after its call, not under it.
TEST_F(Guessing, AQueueThatOverflowsOnAPairingsAnswerEndsItAfterTheAnswer) {
    for (const bool proofIsRight : {true, false}) {
        SCOPED_TRACE(proofIsRight ? "consent" : "refusal");
        startRegistered(true);
        // Four refused controllers: a challenge in flight and seven messages waiting behind it.
        for (int i = 0; i < 4; ++i) {
            offer(offerId(next), nonceText(next));
            authenticate(offerId(next), nonceText(next), kWrong);
            ++next;
        }
        offer(offerId(next), nonceText(next));  // the eighth waiting
        authenticate(offerId(next), nonceText(next), proofIsRight ? proofFor(nonceText(next)) : kWrong);
        ++next;
        loop.runPending();
        EXPECT_EQ(detail(), reconnectText(Text::queueCongested, 1));
        EXPECT_TRUE(captures.captures.empty()) << "no pairing streams";
        host->terminate();
        host = makeHost();
        sockets.tasks.clear();
    }
}

}  // namespace
}  // namespace rh::test
