#include "pairing/pairing_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/security_tools.h"
#include "pairing/video_stream.h"
#include "tests/support/controller_proof.h"

namespace rh {
namespace {

TEST(CheckProofTest, NamesTheOfferThenVerifiesNonceAndProof) {
    using PairingRules::ProofCheck;
    const std::string offer(32, '1'), otherOffer(32, '2');
    const std::string nonce(64, '3'), otherNonce(64, '4');
    const std::string verifierHex(64, 'c'), otherVerifierHex(64, 'd');
    const auto verifier = *SecurityTools::bytes(verifierHex, 32);
    const std::string proof = test::proofFromVerifier(verifierHex, nonce);
    const protocol::AuthenticateMessage valid{offer, nonce, proof};
    struct Case {
        const char* name;
        protocol::AuthenticateMessage message;
        bool verifierSet;
        ProofCheck expected;
    };
    const Case cases[] = {
        {"the proof for this offer and nonce", valid, true, ProofCheck::accepted},
        {"another offer", {otherOffer, nonce, proof}, true, ProofCheck::ignored},
        {"another nonce with its own proof", {offer, otherNonce, test::proofFromVerifier(verifierHex, otherNonce)},
         true, ProofCheck::refused},
        {"no nonce", {offer, std::nullopt, proof}, true, ProofCheck::refused},
        {"no proof", {offer, nonce, std::nullopt}, true, ProofCheck::refused},
        {"the proof for another password", {offer, nonce, test::proofFromVerifier(otherVerifierHex, nonce)}, true,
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
