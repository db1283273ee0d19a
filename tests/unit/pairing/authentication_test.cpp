/*
 * Drives a host through offers and proofs as the relay would deliver them, on a virtual clock, and
 * checks what it sends back and what its view shows. A test brings the host to registration,
 * delivers an offer, which is answered with a challenge, and then delivers a proof for the offered
 * nonce. Reading answers with sent() or drain() also takes them out of the queue, so a bare
 * drain() keeps earlier traffic out of the next check. A challenged nonce is spent, so a test that
 * wants another pairing in the same run needs a new nonce, and the running pairing must have ended
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "tests/unit/host/pairing_fixture.h"

namespace rh::test {
namespace {

using nlohmann::json;
using Authentication = PairingFixture;

// The lambda takes an unsigned char because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string uppercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

TEST_F(Authentication, OfferIsAnsweredWithTheStoredSaltAndTheIterationCount) {
    startRegistered(false);
    offer(kOffer, kNonce);

    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    const auto challenge = json::parse(messages[0].data);
    EXPECT_EQ(challenge,
              (json{{"type", "challenge"}, {"offer", kOffer}, {"salt", kSalt}, {"iterations", 600000}}));
    // JSON equality compares numbers by value, so 600000.0 would pass the comparison above. The
    // type is checked separately to pin the integer form.
    EXPECT_TRUE(challenge["iterations"].is_number_integer()) << messages[0].data;
    EXPECT_EQ(title(), T(Text::titleVerifying));
    EXPECT_EQ(detail(), T(Text::verifying));
    // The nonce is spent: the same offer after this pairing gets no challenge.
    deliver({{"type", "viewer-left"}, {"offer", kOffer}});
    drain();
    offer(kOffer, kNonce);
    EXPECT_TRUE(drain().empty());
}

TEST_F(Authentication, MalformedOffersAreIgnoredAndTheirNonceIsNotRecorded) {
    startRegistered(false);
    struct Case {
        const char* name;
        json offer;
        json nonce;
    };
    // Each case spoils one member and leaves the other well formed, so the spoiled one alone must
    // cause the offer to be ignored. The uppercase cases replace four characters with four, which
    // keeps the length right.
    const Case cases[] = {
        {"uppercase id", std::string("0FFE").append(kOffer.substr(4)), kNonce},
        {"31-digit id", kOffer.substr(1), kNonce},
        {"33-digit id", kOffer + "0", kNonce},
        {"non-hex id", std::string("g").append(kOffer.substr(1)), kNonce},
        {"numeric id", 1234, kNonce},
        {"missing id", nullptr, kNonce},
        {"uppercase nonce", kOffer, std::string("A0CE").append(kNonce.substr(4))},
        {"63-digit nonce", kOffer, kNonce.substr(1)},
        {"65-digit nonce", kOffer, kNonce + "0"},
        {"numeric nonce", kOffer, 5},
        {"missing nonce", kOffer, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json message = {{"type", "offer"}};
        // A null in the table means that the member is left out of the message, not that a JSON
        // null is sent.
        if (!c.offer.is_null()) message["offer"] = c.offer;
        if (!c.nonce.is_null()) message["nonce"] = c.nonce;
        deliver(message);
        EXPECT_TRUE(drain().empty());
        EXPECT_EQ(title(), T(Text::titleOnline));
    }
    // Nothing was recorded: the well-formed offer with the same nonce is answered.
    offer(kOffer, kNonce);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Authentication, OfferBeforeRegistrationIsIgnored) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    // Discards what the launch itself has sent, so that the next check sees only a reaction to the
    // early offer.
    drain();
    offer(kOffer, kNonce);
    EXPECT_TRUE(drain().empty());
    deliver(ready());
    offer(kOffer, kNonce);
    EXPECT_EQ(sent().size(), 1u) << "the nonce was not spent";
}

TEST_F(Authentication, SecondOfferDuringAPairingIsIgnored) {
    startRegistered(false);
    offer(kOffer, kNonce);
    drain();
    offer(offerId(2), nonceText(2));
    EXPECT_TRUE(drain().empty());
    // The first pairing goes on; the second nonce was not spent.
    authenticate(offerId(2), nonceText(2), proofFor(nonceText(2)));
    EXPECT_TRUE(drain().empty());
    // The first pairing has to end before the second offer can be answered. That it is answered
    // then shows that neither the ignored offer nor the ignored proof spent its nonce.
    deliver({{"type", "viewer-left"}, {"offer", kOffer}});
    offer(offerId(2), nonceText(2));
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Authentication, SpentNonceGetsNoChallengeAfterAFailedProofOrAReconnect) {
    startRegistered(false);
    offer(kOffer, kNonce);
    // The proof has the full 64 digits but the wrong value, so it counts as a failed proof and
    // raises the count shown in the detail text to 1.
    authenticate(kOffer, kNonce, std::string(64, '0'));
    drain();
    ASSERT_EQ(detail(), withFailures(kPairingEnded, 1));

    offer(offerId(2), kNonce);
    EXPECT_TRUE(drain().empty());

    // The guard outlives the connection.
    task().failReceive();
    // The loop first handles the failed receive. The following second gives the host time to
    // connect again before ready() registers it.
    loop.runPending();
    advance(1);
    deliver(ready());
    ASSERT_EQ(detail(), withFailures(T(Text::registered), 1));
    drain();
    offer(offerId(3), kNonce);
    EXPECT_TRUE(drain().empty());
    offer(offerId(3), nonceText(3));
    EXPECT_EQ(sent().size(), 1u) << "a fresh nonce is answered";
}

// A recorded offer and its proof, replayed after many offers that anyone can send: refused in
// this run and the next. The offers themselves cost no write of the state file.
TEST_F(Authentication, ARecordedProofIsRefusedAfterHundredsOfOtherOffersAndAfterARestart) {
    startRegistered(false);
    // Runs one offer from start to end and tells whether it was challenged. The viewer-left at the
    // end matters: without it the pairing would stay open, and the next offer would be ignored for
    // that reason and not because of its nonce.
    const auto offerAndLeave = [&](std::uint64_t n) {
        offer(offerId(n), nonceText(n));
        const auto answers = sent();
        deliver({{"type", "viewer-left"}, {"offer", offerId(n)}});
        return answers.size() == 1 && answers[0]["type"] == "challenge";
    };
    // Nonce 1000 is challenged but never gets a proof. It is the counterpart to kNonce, which gets
    // one: both are refused in this run, but only kNonce is refused after the restart.
    ASSERT_TRUE(offerAndLeave(1000));
    offer(kOffer, kNonce);
    drain();
    authenticate(kOffer, kNonce, proofFor(kNonce));
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0]["type"], "awaiting-consent");
    deliver({{"type", "viewer-left"}, {"offer", kOffer}});
    // Taken after the proof, which may write the state file itself. The 299 offers that follow
    // must leave the count where it is.
    const int writes = state.writes;
    for (std::uint64_t n = 2; n <= 300; ++n) ASSERT_TRUE(offerAndLeave(n)) << n;
    EXPECT_EQ(state.writes, writes);

    // Relies on nonceText(1) being kNonce, the nonce that was proved above.
    EXPECT_FALSE(offerAndLeave(1)) << "the nonce with a proof";
    EXPECT_FALSE(offerAndLeave(1000)) << "a challenged nonce is refused for the whole run";

    // The fakes outlive the host. The state file is kept on purpose, since the new host must read
    // the spent nonce from it, while the sockets and captures of the old run are cleared away.
    host->terminate();
    host = makeHost();
    sockets.tasks.clear();
    captures.captures.clear();
    startRegistered(false);
    EXPECT_FALSE(offerAndLeave(1)) << "the nonce with a proof, after a restart";
    EXPECT_TRUE(offerAndLeave(1000)) << "a nonce without a proof is not stored";
}

TEST_F(Authentication, FailedProofsAreRefusedAndEndThePairing) {
    struct Case {
        const char* name;
        // Gets the nonce that was offered and returns the members to answer with. The loop adds
        // the type and the offer id, so a case can leave out the nonce or the proof.
        std::function<json(const std::string& offered)> members;
    };
    // The loop offers nonces 10 to 16, so this one is never challenged, and a proof that matches
    // it must not count.
    const std::string other = nonceText(99);
    const Case cases[] = {
        {"wrong proof",
         [&](const std::string& n) {
             return json{{"nonce", n}, {"proof", proofFor(other)}};
         }},
        {"another nonce with its own proof",
         [&](const std::string&) {
             return json{{"nonce", other}, {"proof", proofFor(other)}};
         }},
        {"uppercase proof",
         [](const std::string& n) {
             return json{{"nonce", n}, {"proof", uppercase(proofFor(n))}};
         }},
        {"missing proof",
         [](const std::string& n) {
             return json{{"nonce", n}};
         }},
        {"numeric proof",
         [](const std::string& n) {
             return json{{"nonce", n}, {"proof", 7}};
         }},
        {"missing nonce",
         [](const std::string& n) {
             return json{{"proof", proofFor(n)}};
         }},
        {"proof of another password",
         [](const std::string& n) {
             return json{{"nonce", n}, {"proof", proofFor(n, std::string(64, 'd'))}};
         }},
    };
    startRegistered(false);
    std::uint64_t n = 10;
    int failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = offerId(n);
        const std::string offered = nonceText(n++);
        offer(id, offered);
        // The sixth challenge is held back for 1 s and the seventh for 2 s, so 30 s covers both
        // and still stays below the 45 s allowed for the proof.
        advance(30);  // past the pause that follows the fifth failure
        drain();
        json message = c.members(offered);
        message["type"] = "authenticate";
        message["offer"] = id;
        deliver(message);

        EXPECT_EQ(sent(), std::vector<json>{refusal(id)});
        EXPECT_EQ(title(), T(Text::titleOnline));
        EXPECT_EQ(detail(), withFailures(kPairingEnded, ++failures));
        // The offer id is new, for example 111 after the first case, so only the repeated nonce
        // can be the reason for the silence.
        offer(offerId(n + 100), offered);
        EXPECT_TRUE(drain().empty()) << "the nonce stays spent";
    }
    advance(60);
    EXPECT_TRUE(drain().empty()) << "no deadline of an ended pairing fires";
    EXPECT_EQ(detail(), withFailures(kPairingEnded, failures));
}

TEST_F(Authentication, AuthenticateIsIgnoredWithoutPairingForAnotherOfferOrAfterSuccess) {
    startRegistered(false);
    authenticate(kOffer, kNonce, proofFor(kNonce));
    EXPECT_TRUE(drain().empty());

    offer(kOffer, kNonce);
    drain();
    // The ids are that of another offer, none at all and a number. The proof "00" would fail if
    // the host looked at it, so the unchanged title shows that the message was ignored before any
    // check of the proof.
    for (const json& id : {json(offerId(2)), json(nullptr), json(1)}) {
        json message = {{"type", "authenticate"}, {"nonce", kNonce}, {"proof", "00"}};
        if (!id.is_null()) message["offer"] = id;
        deliver(message);
        EXPECT_TRUE(drain().empty()) << id;
        EXPECT_EQ(title(), T(Text::titleVerifying));
    }

    // The right proof still succeeds, so the ignored messages did not disturb the pairing.
    authenticate(kOffer, kNonce, proofFor(kNonce));
    ASSERT_EQ(sent().size(), 1u) << "awaiting-consent";
    ASSERT_EQ(view.alerts.size(), 1u);
    // Neither a refusal nor a second consent step.
    authenticate(kOffer, kNonce, std::string(64, '0'));
    authenticate(kOffer, kNonce, proofFor(kNonce));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(title(), T(Text::titleAwaitingOwner));
}

TEST_F(Authentication, NoProofWithin45SecondsEndsThePairingWithARefusal) {
    startRegistered(false);
    offer(kOffer, kNonce);
    drain();
    advance(44.99);
    EXPECT_EQ(title(), T(Text::titleVerifying));
    EXPECT_TRUE(drain().empty());

    advance(0.01);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_EQ(title(), T(Text::titleOnline));
    // The text carries no failure count: running out of time is not counted as a failed proof.
    EXPECT_EQ(detail(), kPairingTimedOut);
}

TEST_F(Authentication, DeadlineOfAnEndedPairingDoesNotEndTheNextOne) {
    startRegistered(false);
    offer(kOffer, kNonce);
    // The second offer comes at 10 s, so the first deadline would fall at 45 s and the second
    // falls at 55 s. The steps below stop at 50 s, between the two, and then at 55 s.
    advance(10);
    deliver({{"type", "viewer-left"}, {"offer", kOffer}});
    offer(offerId(2), nonceText(2));
    drain();

    advance(40);  // past the first pairing's 45 s
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(title(), T(Text::titleVerifying));
    advance(5);  // 45 s after the second offer
    EXPECT_EQ(sent(), std::vector<json>{refusal(offerId(2))});
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

}  // namespace
}  // namespace rh::test
