/*
 * Checks the helpers with which the tests play the controller's side of the relay handshake. Fixed
 * password, salt and nonce inputs pin the proof to known values first. The message test then
 * compares its answer with that same proof function, so it relies on the derivation test for the
 * value itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/test_relay.h"

namespace rh::test {
namespace {

constexpr const char* kSalt = "00112233445566778899aabbccddeeff";

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The expected proofs were computed independently with Python's hashlib.pbkdf2_hmac and hmac:
// the salt decoded from its hex text, the nonce used as its 64 characters.
TEST(ControllerProof, MatchesTheReferenceDerivation) {
    struct Case {
        const char* password;
        int iterations;
        const char* proof;
    };
    const Case cases[] = {
        {"correct horse", 600000, "76d2ff6f5ddb4e34fe956dc07494273a483ecd26bc026e8aafe63ef533fda903"},
        {"密码 pass", 600000, "faf5eb994dc2aa3f383713ac9702df98b6c578b2b8bfbbeafdfee22c32d689d0"},
        {"correct horse", 1, "1eee6e61e1fcebd02d48fa43ef09f5aad32856aaf9a362d89102c1a0f6836284"},
    };
    // Two characters 32 times give 64, the length randomNonce also yields.
    const std::string nonce = repeated("ab", 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " / " + std::to_string(c.iterations));
        EXPECT_EQ(controllerProof(c.password, kSalt, c.iterations, nonce), c.proof);
    }
}

TEST(ControllerProof, AuthenticateAnswersTheChallenge) {
    const std::string offer = randomOfferID();
    const std::string nonce = randomNonce();
    // One iteration keeps the derivation cheap; the expected proof below has to use the same
    // count.
    const nlohmann::json challenge = {
        {"type", "challenge"}, {"offer", offer}, {"salt", kSalt}, {"iterations", 1}};

    const auto message = authenticateMessage(challenge, "correct horse", nonce);

    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (nlohmann::json{{"type", "authenticate"},
                                        {"offer", offer},
                                        {"nonce", nonce},
                                        {"proof", controllerProof("correct horse", kSalt, 1, nonce)}}));
    // Without the iterations field no message comes back, and no count is assumed in its place.
    EXPECT_FALSE(authenticateMessage({{"type", "challenge"}, {"offer", offer}, {"salt", kSalt}}, "x", nonce));
    // The digits of kSalt in upper case: only the letter case differs, and the derivation throws.
    EXPECT_THROW(controllerProof("x", "00112233445566778899AABBCCDDEEFF", 1, nonce), std::invalid_argument);
}

TEST(ControllerProof, RandomIdentifiersAreFreshLowercaseHex) {
    const std::string offer = randomOfferID();
    const std::string nonce = randomNonce();
    EXPECT_EQ(offer.size(), 32u);
    EXPECT_EQ(nonce.size(), 64u);
    // Joining both texts lets one search cover them; npos means that no character outside the
    // lowercase hex digits was found.
    EXPECT_EQ((offer + nonce).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(randomNonce(), nonce);
}

}  // namespace
}  // namespace rh::test
