#include "pairing/consent_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pairing/authenticator.h"
#include "platform/state_file.h"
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
        std::optional<bool> answer;
        auto prompt = prompter.ask({control}, [&](bool allowed) { answer = allowed; });
        ASSERT_EQ(view.alerts.size(), 1u);
        const auto& alert = view.alerts.back().alert;
        EXPECT_EQ(alert.message, T(Text::consentQuestion));
        EXPECT_EQ(alert.informative, T(control ? Text::consentWithControl : Text::consentViewOnly));
        EXPECT_EQ(alert.buttons,
                  (std::vector<std::string>{T(Text::refuse), T(control ? Text::allowViewAndControl : Text::allowView)}));
        view.answerLast(1);
        EXPECT_EQ(answer, true);
    }
    EXPECT_EQ(view.windowShows, 2) << "the window comes to the front for each question";
}

TEST(OwnerConsent, EveryOtherEndRefusesAndAWithdrawnQuestionIsNeverAnswered) {
    FakeHostView view;
    OwnerConsentPrompter prompter(view);
    for (const int response : {0, -1}) {
        std::optional<bool> answer;
        auto prompt = prompter.ask({false}, [&](bool allowed) { answer = allowed; });
        view.answerLast(response);
        EXPECT_EQ(answer, false) << response;
        prompt.reset();  // after the answer: nothing left to withdraw
    }

    int answers = 0;
    auto prompt = prompter.ask({false}, [&](bool) { ++answers; });
    prompt.reset();
    EXPECT_TRUE(view.alerts.empty()) << "withdrawn";
    EXPECT_EQ(answers, 0);
}

TEST(UnattendedConsentTest, AllowsAtOnce) {
    UnattendedConsent prompter;
    EXPECT_FALSE(prompter.asksOwner());
    std::optional<bool> answer;
    auto prompt = prompter.ask({true}, [&](bool allowed) { answer = allowed; });
    EXPECT_EQ(answer, true);
}

TEST(AuthenticatorTest, RemembersTheLast256SpentNoncesOfThisRun) {
    TransientStateFile state;
    Authenticator authenticator(state);
    const auto nonce = [](int n) { return std::to_string(1000 + n); };
    for (int n = 1; n <= 256; ++n) {
        ASSERT_TRUE(authenticator.fresh(nonce(n)));
        authenticator.spend(nonce(n));
    }
    EXPECT_FALSE(authenticator.fresh(nonce(1)));
    authenticator.spend(nonce(257));
    EXPECT_TRUE(authenticator.fresh(nonce(1))) << "the oldest is forgotten";
    EXPECT_FALSE(authenticator.fresh(nonce(2)));
}

// Pairing::checkProof decides; the authenticator counts and remembers.
TEST(AuthenticatorTest, CountsFailedProofsAndDelaysAfterTheFifth) {
    TransientStateFile state;
    Authenticator authenticator(state);
    Pairing pairing;
    pairing.offer = std::string(32, '1');
    pairing.nonce = std::string(64, '2');
    const nlohmann::json wrong = {{"offer", pairing.offer}, {"nonce", pairing.nonce}, {"proof", std::string(64, '0')}};
    std::vector<double> delays;
    for (int i = 0; i < 11; ++i) {
        delays.push_back(authenticator.challengeDelay());
        EXPECT_EQ(authenticator.verify(pairing, wrong, std::nullopt), Pairing::ProofCheck::refused);
    }
    EXPECT_EQ(delays, (std::vector<double>{0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 30}));
    EXPECT_EQ(authenticator.failedProofs(), 11);
    Authenticator restarted(state);
    EXPECT_EQ(restarted.failedProofs(), 11);
    EXPECT_EQ(restarted.challengeDelay(), 30);
}

}  // namespace
}  // namespace rh::test
