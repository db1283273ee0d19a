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

bool seen(const RemoteHost& host, const std::string& nonce) {
    const auto& nonces = host.pairing().seenNonces;
    return std::find(nonces.begin(), nonces.end(), nonce) != nonces.end();
}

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
    EXPECT_TRUE(challenge["iterations"].is_number_integer()) << messages[0].data;
    EXPECT_EQ(host->statusText(), "验证连接");
    EXPECT_EQ(view.stateText, "控制端正在验证密码。尚未共享屏幕。");
    ASSERT_TRUE(pairing());
    EXPECT_EQ(pairing()->offer, kOffer);
    EXPECT_EQ(pairing()->nonce, kNonce);
    EXPECT_FALSE(pairing()->authenticated);
    EXPECT_TRUE(seen(*host, kNonce));
}

TEST_F(Authentication, MalformedOffersAreIgnoredAndTheirNonceIsNotRecorded) {
    startRegistered(false);
    struct Case {
        const char* name;
        json offer;
        json nonce;
    };
    const Case cases[] = {
        {"uppercase id", "0FFE" + kOffer.substr(4), kNonce},
        {"31-digit id", kOffer.substr(1), kNonce},
        {"33-digit id", kOffer + "0", kNonce},
        {"non-hex id", kOffer.substr(1).insert(0, "g"), kNonce},
        {"numeric id", 1234, kNonce},
        {"missing id", nullptr, kNonce},
        {"uppercase nonce", kOffer, "A0CE" + kNonce.substr(4)},
        {"63-digit nonce", kOffer, kNonce.substr(1)},
        {"65-digit nonce", kOffer, kNonce + "0"},
        {"numeric nonce", kOffer, 5},
        {"missing nonce", kOffer, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json message = {{"type", "offer"}};
        if (!c.offer.is_null()) message["offer"] = c.offer;
        if (!c.nonce.is_null()) message["nonce"] = c.nonce;
        deliver(message);
        EXPECT_TRUE(drain().empty());
        EXPECT_FALSE(pairing());
        EXPECT_TRUE(host->pairing().seenNonces.empty());
        EXPECT_EQ(host->statusText(), "在线等待");
    }
}

TEST_F(Authentication, OfferBeforeRegistrationIsIgnored) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    drain();
    offer(kOffer, kNonce);
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(pairing());
    EXPECT_FALSE(seen(*host, kNonce));
}

TEST_F(Authentication, SecondOfferDuringAPairingIsIgnored) {
    startRegistered(false);
    offer(kOffer, kNonce);
    drain();
    offer(offerId(2), nonceText(2));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(pairing()->offer, kOffer);
    EXPECT_FALSE(seen(*host, nonceText(2)));
}

TEST_F(Authentication, SpentNonceGetsNoChallengeAfterAFailedProofOrAReconnect) {
    startRegistered(false);
    offer(kOffer, kNonce);
    authenticate(kOffer, kNonce, std::string(64, '0'));
    drain();
    ASSERT_FALSE(pairing());

    offer(offerId(2), kNonce);
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(pairing());

    // The guard outlives the connection.
    task().failReceive();
    loop.runPending();
    advance(1);
    deliver({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}});
    ASSERT_TRUE(host->relay().registered);
    drain();
    offer(offerId(3), kNonce);
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(pairing());
    offer(offerId(3), nonceText(3));
    EXPECT_EQ(sent().size(), 1u) << "a fresh nonce is answered";
}

TEST_F(Authentication, ReplayGuardForgetsTheOldestOf256Nonces) {
    startRegistered(false);
    const auto offerAndLeave = [&](std::uint64_t n) {
        offer(offerId(n), nonceText(n));
        const auto answers = sent();
        deliver({{"type", "viewer-left"}, {"offer", offerId(n)}});
        return answers.size() == 1 && answers[0]["type"] == "challenge";
    };
    for (std::uint64_t n = 1; n <= 256; ++n) ASSERT_TRUE(offerAndLeave(n)) << n;
    EXPECT_EQ(host->pairing().seenNonces.size(), 256u);
    EXPECT_FALSE(offerAndLeave(1)) << "256 nonces are remembered";

    ASSERT_TRUE(offerAndLeave(257));
    EXPECT_EQ(host->pairing().seenNonces.size(), 256u);
    EXPECT_FALSE(offerAndLeave(2)) << "the second nonce is still remembered";
    EXPECT_TRUE(offerAndLeave(1)) << "the first nonce was forgotten";
}

TEST_F(Authentication, FailedProofsAreRefusedAndEndThePairing) {
    struct Case {
        const char* name;
        std::function<json(const std::string& offered)> members;
    };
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = offerId(n);
        const std::string offered = nonceText(n++);
        offer(id, offered);
        drain();
        json message = c.members(offered);
        message["type"] = "authenticate";
        message["offer"] = id;
        deliver(message);

        EXPECT_EQ(sent(), std::vector<json>{refusal(id)});
        EXPECT_FALSE(pairing());
        EXPECT_FALSE(host->pairing().pairingTimer);
        EXPECT_EQ(host->statusText(), "在线等待");
        EXPECT_EQ(view.stateText, kPairingEnded);
        EXPECT_TRUE(seen(*host, offered));
    }
}

TEST_F(Authentication, AuthenticateIsIgnoredWithoutPairingForAnotherOfferOrAfterSuccess) {
    startRegistered(false);
    authenticate(kOffer, kNonce, proofFor(kNonce));
    EXPECT_TRUE(drain().empty());

    offer(kOffer, kNonce);
    drain();
    for (const json& id : {json(offerId(2)), json(nullptr), json(1)}) {
        json message = {{"type", "authenticate"}, {"nonce", kNonce}, {"proof", "00"}};
        if (!id.is_null()) message["offer"] = id;
        deliver(message);
        EXPECT_TRUE(drain().empty()) << id;
        ASSERT_TRUE(pairing());
        EXPECT_FALSE(pairing()->authenticated);
    }

    authenticate(kOffer, kNonce, proofFor(kNonce));
    ASSERT_EQ(sent().size(), 1u) << "awaiting-consent";
    ASSERT_EQ(view.alerts.size(), 1u);
    // Neither a refusal nor a second consent step.
    authenticate(kOffer, kNonce, std::string(64, '0'));
    authenticate(kOffer, kNonce, proofFor(kNonce));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(view.alerts.size(), 1u);
    EXPECT_TRUE(pairing()->authenticated);
}

TEST_F(Authentication, NoProofWithin45SecondsEndsThePairingWithARefusal) {
    startRegistered(false);
    offer(kOffer, kNonce);
    drain();
    advance(44.99);
    ASSERT_TRUE(pairing());
    EXPECT_TRUE(drain().empty());

    advance(0.01);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_FALSE(pairing());
    EXPECT_EQ(host->statusText(), "在线等待");
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

TEST_F(Authentication, DeadlineOfAnEndedPairingDoesNotEndTheNextOne) {
    startRegistered(false);
    offer(kOffer, kNonce);
    advance(10);
    deliver({{"type", "viewer-left"}, {"offer", kOffer}});
    offer(offerId(2), nonceText(2));
    drain();

    advance(40);  // past the first pairing's 45 s
    EXPECT_TRUE(drain().empty());
    ASSERT_TRUE(pairing());
    EXPECT_EQ(host->statusText(), "验证连接");
    advance(5);  // 45 s after the second offer
    EXPECT_EQ(sent(), std::vector<json>{refusal(offerId(2))});
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

}  // namespace
}  // namespace rh::test
