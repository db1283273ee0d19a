/*
 * Tests the two ways of getting consent and the bookkeeping of spent nonces and failed proofs,
 * without a host around them. A prompter is asked with a callback and returns a prompt object: the
 * callback delivers the answer, and destroying the prompt withdraws a question that is still open.
 * The authenticator keeps challenged nonces in a bounded memory, and writes those that were
 * answered with a proof to the state file. A second authenticator built on the same state file
 * plays the part of a restart.
 */
#include "pairing/consent_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pairing/authenticator.h"
#include "platform/state_file.h"
#include "tests/support/fake_state_file.h"
#include "tests/support/fake_platform.h"
#include "tests/support/owner_text.h"

namespace rh::test {
namespace {

TEST(OwnerConsent, AsksInAnAlertThatNamesWhatTheControllerGets) {
    FakeHostView view;
    OwnerConsentPrompter prompter(view);
    EXPECT_TRUE(prompter.asksOwner());
    for (const bool control : {false, true}) {
        SCOPED_TRACE(control);
        // Optional, so that a callback that never ran can be told from one that ran with a
        // refusal.
        std::optional<bool> answer;
        // The returned prompt has to be held while the question is open, because destroying it
        // withdraws the alert.
        auto prompt = prompter.ask({control}, [&](bool allowed) { answer = allowed; });
        // In the second round this also shows that the answered alert of the first round is gone.
        ASSERT_EQ(view.alerts.size(), 1u);
        const auto& alert = view.alerts.back().alert;
        EXPECT_EQ(alert.message, T(Text::consentQuestion));
        EXPECT_EQ(alert.informative, T(control ? Text::consentWithControl : Text::consentViewOnly));
        EXPECT_EQ(alert.buttons,
                  (std::vector<std::string>{T(Text::refuse), T(control ? Text::allowViewAndControl : Text::allowView)}));
        // The response is an index into the buttons: 0 refuses and 1 allows.
        view.answerLast(1);
        EXPECT_EQ(answer, true);
    }
    EXPECT_EQ(view.windowShows, 2) << "the window comes to the front for each question";
}

TEST(OwnerConsent, EveryOtherEndRefusesAndAWithdrawnQuestionIsNeverAnswered) {
    FakeHostView view;
    OwnerConsentPrompter prompter(view);
    // 0 is the refuse button and -1 is no button at all, which has to count as a refusal too.
    for (const int response : {0, -1}) {
        std::optional<bool> answer;
        auto prompt = prompter.ask({false}, [&](bool allowed) { answer = allowed; });
        view.answerLast(response);
        EXPECT_EQ(answer, false) << response;
        prompt.reset();  // after the answer: nothing left to withdraw
    }

    int answers = 0;
    auto prompt = prompter.ask({false}, [&](bool) { ++answers; });
    // Withdrawing takes the alert off the view and leaves the callback uncalled, so the asker must
    // not wait for an answer after this.
    prompt.reset();
    EXPECT_TRUE(view.alerts.empty()) << "withdrawn";
    EXPECT_EQ(answers, 0);
}

TEST(UnattendedConsentTest, AllowsAtOnce) {
    UnattendedConsent prompter;
    EXPECT_FALSE(prompter.asksOwner());
    std::optional<bool> answer;
    // The callback runs inside ask(), so the answer is there when the call returns. A caller must
    // have its state ready before it asks.
    auto prompt = prompter.ask({true}, [&](bool allowed) { answer = allowed; });
    EXPECT_EQ(answer, true);
}

// A pairing whose controller was challenged with `nonce` and answered with a wrong proof.
PairingRules::ProofCheck answerWrongly(Authenticator& authenticator, const std::string& nonce) {
    const std::string offer(32, '1');
    const protocol::AuthenticateMessage wrong{offer, nonce, std::string(64, '0')};
    return authenticator.verify(offer, nonce, wrong, std::nullopt);
}

// Pads the number with zeros to the 64 digits of a nonce, so 12 becomes 62 zeros and "12".
// Different numbers give different nonces.
std::string nonceText(std::size_t n) {
    std::string text = std::to_string(n);
    return std::string(64 - text.size(), '0') + text;
}

TEST(AuthenticatorTest, ChallengedNoncesAreRefusedInMemoryAndOnlyProofsWriteTheFile) {
    FakeStateFile state;
    Authenticator authenticator(state);
    // Fills the memory exactly to its limit, so that nonce 1 is still refused below and a single
    // further challenge pushes it out.
    for (std::size_t n = 1; n <= Authenticator::challengedNonces; ++n) {
        ASSERT_TRUE(authenticator.fresh(nonceText(n)));
        authenticator.challenged(nonceText(n));
    }
    EXPECT_EQ(state.writes, 0) << "offers cost no write";
    EXPECT_FALSE(authenticator.fresh(nonceText(1)));
    EXPECT_FALSE(authenticator.fresh(nonceText(Authenticator::challengedNonces)));
    authenticator.challenged(nonceText(Authenticator::challengedNonces + 1));
    EXPECT_TRUE(authenticator.fresh(nonceText(1))) << "the memory is bounded: the oldest goes";
    EXPECT_FALSE(authenticator.fresh(nonceText(2)));

    Authenticator restarted(state);
    EXPECT_TRUE(restarted.fresh(nonceText(2))) << "a challenge without a proof is not stored";
}

// The replay a recorder could try: the nonce of a proof it saw, after many offers of its own.
TEST(AuthenticatorTest, ANonceWithAProofIsRefusedAfterAnyNumberOfOffersAndAfterARestart) {
    FakeStateFile state;
    Authenticator authenticator(state);
    const std::string recorded = nonceText(0);
    authenticator.challenged(recorded);
    // A wrong proof is enough to have the nonce stored: what counts is that it was answered, not
    // that the answer was right.
    EXPECT_EQ(answerWrongly(authenticator, recorded), PairingRules::ProofCheck::refused);
    EXPECT_EQ(state.writes, 1);
    // Goes 300 past the size of the memory, so the recorded nonce has dropped out of it and can
    // only be refused because it was stored.
    for (std::size_t n = 1; n <= Authenticator::challengedNonces + 300; ++n) authenticator.challenged(nonceText(n));
    EXPECT_FALSE(authenticator.fresh(recorded));
    EXPECT_EQ(state.writes, 1);

    Authenticator restarted(state);
    EXPECT_FALSE(restarted.fresh(recorded));
}

// The file keeps the newest 4096 spent nonces: after 4096 newer proofs the oldest is forgotten.
TEST(AuthenticatorTest, TheFileKeepsTheNewest4096SpentNonces) {
    FakeStateFile state;
    nlohmann::json nonces = nlohmann::json::array();
    for (std::size_t n = 1; n <= Authenticator::storedNonces; ++n) nonces.push_back(nonceText(n));
    // The full list is written straight into the file, oldest first. This must happen before the
    // authenticator is built, since it takes up the stored nonces at construction.
    state.contents = nlohmann::json{{"failedProofs", 0}, {"nonces", nonces}}.dump();
    Authenticator authenticator(state);
    EXPECT_EQ(state.writes, 0);
    EXPECT_FALSE(authenticator.fresh(nonceText(1)));
    EXPECT_FALSE(authenticator.fresh(nonceText(Authenticator::storedNonces)));

    // With 1 to 4096 stored, number 4097 pushes out number 1, and the file then runs from 2 to
    // 4097.
    const std::string newest = nonceText(Authenticator::storedNonces + 1);
    authenticator.challenged(newest);
    answerWrongly(authenticator, newest);
    EXPECT_TRUE(authenticator.fresh(nonceText(1))) << "the oldest is forgotten";
    EXPECT_FALSE(authenticator.fresh(nonceText(2)));

    const auto stored = nlohmann::json::parse(*state.contents)["nonces"];
    ASSERT_EQ(stored.size(), Authenticator::storedNonces);
    EXPECT_EQ(stored.front(), nonceText(2));
    EXPECT_EQ(stored.back(), newest);
}

// PairingRules::checkProof decides; the authenticator counts and remembers.
TEST(AuthenticatorTest, CountsFailedProofsAndDelaysAfterTheFifth) {
    TransientStateFile state;
    Authenticator authenticator(state);
    const std::string offer(32, '1'), nonce(64, '2');
    const protocol::AuthenticateMessage wrong{offer, nonce, std::string(64, '0')};
    std::vector<double> delays;
    for (int i = 0; i < 11; ++i) {
        // The delay is read before the failure of the same round, so entry i is the delay after i
        // failures. It is 0 up to entry 4, and also at entry 5 only once the fifth failure has
        // turned it to 1; from there it doubles to 16 at entry 9 and stops at 30 where doubling
        // would give 32.
        delays.push_back(authenticator.challengeDelay());
        EXPECT_EQ(authenticator.verify(offer, nonce, wrong, std::nullopt), PairingRules::ProofCheck::refused);
    }
    EXPECT_EQ(delays, (std::vector<double>{0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 30}));
    EXPECT_EQ(authenticator.failedProofs(), 11);
    Authenticator restarted(state);
    EXPECT_EQ(restarted.failedProofs(), 11);
    // Both the count and the delay that follows from it survive the restart, so starting again
    // does not shorten the wait.
    EXPECT_EQ(restarted.challengeDelay(), 30);
}

}  // namespace
}  // namespace rh::test
