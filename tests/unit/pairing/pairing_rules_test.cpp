#include "pairing/pairing_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/security_tools.h"
#include "pairing/video_stream.h"
#include "tests/support/controller_proof.h"
#include "texts/host_error.h"

namespace rh {
namespace {

using nlohmann::json;
using PairingRules::negotiateStream;

// A freshly accepted message: the caller's members are present and must be ignored here.
json accepted(json negotiation) {
    json message = {{"type", "accepted"}, {"offer", std::string(32, 'a')}, {"control", true}};
    message.update(negotiation);
    return message;
}

TEST(NegotiateStreamTest, AcceptedCombinations) {
    struct Case {
        const char* name;
        json negotiation;
        bool frameAck, video;
        StreamQuality quality;
    };
    const Case cases[] = {
        {"no negotiation keys", json::object(), false, false, StreamQuality::hd},
        {"frameAck", {{"frameAck", true}}, true, false, StreamQuality::hd},
        {"frameAck false", {{"frameAck", false}}, false, false, StreamQuality::hd},
        {"frameAck hd", {{"frameAck", true}, {"streamQuality", "hd"}}, true, false, StreamQuality::hd},
        {"frameAck smooth",
         {{"frameAck", true}, {"streamQuality", "smooth"}},
         true,
         false,
         StreamQuality::smooth},
        {"smooth alone", {{"streamQuality", "smooth"}}, false, false, StreamQuality::smooth},
        {"video hd",
         {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
         true,
         true,
         StreamQuality::hd},
        {"video smooth",
         {{"frameAck", true}, {"streamQuality", "smooth"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
         true,
         true,
         StreamQuality::smooth},
        {"video window 6.0",
         {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6.0}},
         true,
         true,
         StreamQuality::hd},
    };
    for (const auto& c : cases) {
        NegotiatedStream stream;
        ASSERT_NO_THROW(stream = negotiateStream(accepted(c.negotiation))) << c.name;
        EXPECT_EQ(stream, (NegotiatedStream{c.frameAck, c.video, c.quality})) << c.name;
    }
}

TEST(NegotiateStreamTest, RefusalsNameTheirCheck) {
    const std::string ackInvalid = "画面确认协商无效。";
    const std::string qualityInvalid = "画面清晰度协商无效。";
    const std::string videoInvalid = "视频协商参数无效。";
    const std::string videoIncomplete = "视频协商不完整。";
    const json video = {
        {"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}};
    const auto without = [&](const char* key) {
        json changed = video;
        changed.erase(key);
        return changed;
    };
    const auto with = [&](const char* key, json value) {
        json changed = video;
        changed[key] = value;
        return changed;
    };
    struct Case {
        const char* name;
        json negotiation;
        std::string text;
    };
    const Case cases[] = {
        {"streamQuality tiny", {{"streamQuality", "tiny"}}, qualityInvalid},
        {"streamQuality HD", {{"streamQuality", "HD"}}, qualityInvalid},
        {"streamQuality true", {{"streamQuality", true}}, qualityInvalid},
        {"streamQuality null", {{"streamQuality", nullptr}}, qualityInvalid},
        {"streamQuality 1", {{"streamQuality", 1}}, qualityInvalid},
        {"frameAck 1", {{"frameAck", 1}}, ackInvalid},
        {"frameAck 0", {{"frameAck", 0}}, ackInvalid},
        {"frameAck \"true\"", {{"frameAck", "true"}}, ackInvalid},
        {"frameAck null", {{"frameAck", nullptr}}, ackInvalid},
        {"frameAck checked before quality", {{"frameAck", 1}, {"streamQuality", "tiny"}}, ackInvalid},
        {"videoWindow 6 alone", {{"videoWindow", 6}}, videoIncomplete},
        {"videoWindow without codec", without("videoCodec"), videoIncomplete},
        {"no streamQuality", without("streamQuality"), videoInvalid},
        {"no videoWindow", without("videoWindow"), videoInvalid},
        {"videoWindow true", with("videoWindow", true), videoInvalid},
        {"videoWindow 3", with("videoWindow", 3), videoInvalid},
        {"videoWindow 7", with("videoWindow", 7), videoInvalid},
        {"videoWindow 6.5", with("videoWindow", 6.5), videoInvalid},
        {"videoWindow \"6\"", with("videoWindow", "6"), videoInvalid},
        {"frameAck false", with("frameAck", false), videoInvalid},
        {"no frameAck", without("frameAck"), videoInvalid},
        {"videoCodec unsupported", with("videoCodec", "unsupported"), videoInvalid},
        {"videoCodec null", with("videoCodec", nullptr), videoInvalid},
        {"bad quality before video", with("streamQuality", "tiny"), qualityInvalid},
    };
    for (const auto& c : cases) {
        try {
            negotiateStream(accepted(c.negotiation));
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const HostError& error) {
            EXPECT_EQ(error.message(), c.text) << c.name;
        }
    }
}

TEST(CheckProofTest, NamesTheOfferThenVerifiesNonceAndProof) {
    using PairingRules::ProofCheck;
    const std::string offer(32, '1'), otherOffer(32, '2');
    const std::string nonce(64, '3'), otherNonce(64, '4');
    const std::string verifierHex(64, 'c'), otherVerifierHex(64, 'd');
    const auto verifier = *SecurityTools::bytes(verifierHex, 32);
    const std::string proof = test::proofFromVerifier(verifierHex, nonce);
    const json valid = {{"type", "authenticate"}, {"offer", offer}, {"nonce", nonce}, {"proof", proof}};
    const auto with = [&](const char* key, json value) {
        json changed = valid;
        if (value.is_null()) changed.erase(key);
        else changed[key] = value;
        return changed;
    };
    struct Case {
        const char* name;
        json message;
        bool verifierSet;
        ProofCheck expected;
    };
    const Case cases[] = {
        {"the proof for this offer and nonce", valid, true, ProofCheck::accepted},
        {"another offer", with("offer", otherOffer), true, ProofCheck::ignored},
        {"no offer", with("offer", nullptr), true, ProofCheck::ignored},
        {"a numeric offer", with("offer", 1), true, ProofCheck::ignored},
        {"another nonce with its own proof",
         {{"offer", offer}, {"nonce", otherNonce}, {"proof", test::proofFromVerifier(verifierHex, otherNonce)}},
         true, ProofCheck::refused},
        {"no nonce", with("nonce", nullptr), true, ProofCheck::refused},
        {"no proof", with("proof", nullptr), true, ProofCheck::refused},
        {"a numeric proof", with("proof", 0), true, ProofCheck::refused},
        {"the proof for another password", with("proof", test::proofFromVerifier(otherVerifierHex, nonce)), true,
         ProofCheck::refused},
        {"no password set", valid, false, ProofCheck::refused},
    };
    for (const auto& c : cases) {
        const auto check = PairingRules::checkProof(c.message, offer, nonce,
                                                    c.verifierSet ? std::span<const std::uint8_t>(verifier)
                                                                  : std::span<const std::uint8_t>());
        EXPECT_EQ(check, c.expected) << c.name;
    }
}

class AcknowledgeVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        pairing.offer = "current";
        pairing.frameAck = true;
        pairing.video = true;
        for (std::uint64_t n = 1; n <= 6; ++n) {
            pairing.videoPending.push_back({n, 9.0 + static_cast<double>(n)});
        }
    }

    std::vector<std::uint64_t> pendingNumbers() const {
        std::vector<std::uint64_t> numbers;
        for (const auto& entry : pairing.videoPending) numbers.push_back(entry.sequence);
        return numbers;
    }

    StreamProgress pairing;
};

TEST_F(AcknowledgeVideoTest, ReleasesCumulativelyAndOnlyOnce) {
    EXPECT_EQ(pairing.acknowledgeVideo("old", 6), 0u);
    EXPECT_EQ(pairing.acknowledgeVideo("current", 7), 0u);
    EXPECT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));

    EXPECT_EQ(pairing.acknowledgeVideo("current", 2), 2u);
    ASSERT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    EXPECT_EQ(pairing.videoPending.front().sentAt, 12.0);

    EXPECT_EQ(pairing.acknowledgeVideo("current", 1), 0u);
    EXPECT_EQ(pairing.acknowledgeVideo("current", 2), 0u);
    EXPECT_EQ(pairing.acknowledgeVideo("current", 6), 4u);
    EXPECT_TRUE(pairing.videoPending.empty());
    EXPECT_EQ(pairing.acknowledgeVideo("current", 6), 0u);
}

TEST_F(AcknowledgeVideoTest, ReleasesNothingOutsideVideoWithAcknowledgement) {
    for (const bool video : {false, true}) {
        StreamProgress other = pairing;
        other.video = video;
        other.frameAck = !video;
        EXPECT_EQ(other.acknowledgeVideo("current", 3), 0u);
        EXPECT_EQ(other.videoPending, pairing.videoPending);
    }
}

}  // namespace
}  // namespace rh
