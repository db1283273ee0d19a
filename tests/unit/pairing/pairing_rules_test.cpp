/*
 * Runs one table of authentication messages through PairingRules::checkProof and compares each
 * verdict with the expected one. The rows vary offer, nonce, proof and verifier around one
 * matching message. A message for another offer is ignored, whereas one that names the right offer
 * but has a wrong or absent nonce or proof, or meets no verifier, is refused.
 */
#include "pairing/pairing_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "identity/security_tools.h"
#include "tests/support/controller_proof.h"

namespace rh {
namespace {

TEST(CheckProofTest, NamesTheOfferThenVerifiesNonceAndProof) {
    using PairingRules::ProofCheck;
    const std::string offer(32, '1'), otherOffer(32, '2');
    const std::string nonce(64, '3'), otherNonce(64, '4');
    const std::string verifierHex(64, 'c'), otherVerifierHex(64, 'd');
    // The dereference relies on 64 hex digits decoding to 32 bytes; checkProof gets these bytes,
    // while the proofs are computed from the hex form.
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
        // An empty span stands for no password being set.
        const auto check = PairingRules::checkProof(c.message, offer, nonce,
                                                    c.verifierSet ? std::span<const std::uint8_t>(verifier)
                                                                  : std::span<const std::uint8_t>());
        EXPECT_EQ(check, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace rh
