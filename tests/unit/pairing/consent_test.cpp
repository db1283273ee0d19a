/*
 * Follows a pairing from a proved controller through consent and the relay's acceptance to a
 * running capture, and through the ways it can end. Consent is given at once when unattended, or
 * by the owner's answer to an alert. The capture starts only when the relay accepts the same offer
 * with the same control that was consented to. Deadlines run on the virtual clock, so tests stop
 * just before one and then step onto it. The cases of a loop share one host, so each takes a new
 * offer id and nonce and must leave no pairing open for the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/unit/host/pairing_fixture.h"

namespace rh::test {
namespace {

using nlohmann::json;
using Consent = PairingFixture;

// The consent message expected from the host. The allow member is fixed at true because a refusal
// is compared with refusal() instead.
json consent(bool control, const std::string& offer = kOffer) {
    return {{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", control}};
}

const std::string kConsentSent = T(Text::establishing);
const std::string kViewOnly = T(Text::sharingViewOnly);
const std::string kWithControl = T(Text::sharingWithControl);

// Names parameterized cases after their `name`.
struct CaseName {
    // A template because the suites here have different parameter types. A type only needs a
    // `name`, which must be unique within its suite and must not contain spaces, as it becomes
    // part of the test's name.
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
        return param.param.name;
    }
};

// Unattended consent: the control the consent grants is the checkbox and the accessibility
// trust at the moment of consent.
struct UnattendedCase {
    const char* name;
    bool checkbox;
    bool trustedAtConsent;
    // The expected grant: true only if the checkbox and the trust are both true.
    bool control;
    // GoogleTest finds this function by argument-dependent lookup and prints the name in messages,
    // where it would otherwise dump the bytes of the struct.
    friend void PrintTo(const UnattendedCase& c, std::ostream* out) { *out << c.name; }
};

class UnattendedConsent : public PairingFixture, public ::testing::WithParamInterface<UnattendedCase> {};

TEST_P(UnattendedConsent, ConsentsAtOnceAndTheRelaysAcceptanceMustRepeatTheControl) {
    const auto& c = GetParam();
    startRegistered(true, c.checkbox);
    // Set after the start and before the proof, so that the outcome depends on the trust at the
    // moment of consent and not at start-up.
    permissions.trusted = c.trustedAtConsent;
    offer(kOffer, kNonce);
    drain();
    authenticate(kOffer, kNonce, proofFor(kNonce));

    EXPECT_EQ(sent(), std::vector<json>{consent(c.control)});
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_EQ(title(), T(Text::titleEstablishing));
    EXPECT_EQ(detail(), kConsentSent);

    // An acceptance with the opposite control must start no capture, and must also leave the
    // pairing able to take the right one that follows.
    deliver({{"type", "accepted"}, {"offer", kOffer}, {"control", !c.control}});
    EXPECT_TRUE(captures.captures.empty());
    deliver({{"type", "accepted"}, {"offer", kOffer}, {"control", c.control}});
    EXPECT_TRUE(streaming());
    EXPECT_EQ(view.stateText, c.control ? kWithControl : kViewOnly);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnattendedConsent,
                         ::testing::Values(UnattendedCase{"viewOnly", false, true, false},
                                           UnattendedCase{"control", true, true, true},
                                           UnattendedCase{"controlWithoutTrust", true, false, false}),
                         CaseName{});

TEST_F(Consent, RelayHas15SecondsToAcceptAnUnattendedConsent) {
    startRegistered(true);
    // Takes the pairing through offer and proof in one step and leaves no message waiting, so the
    // consent itself does not show up in the drain() below.
    prove();
    advance(14.99);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(title(), T(Text::titleEstablishing));

    advance(0.01);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_EQ(title(), T(Text::titleOnline));
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

// Attended consent: the owner's alert names what the controller will be allowed.
struct AttendedCase {
    const char* name;
    bool control;
    Text informative;
    Text allow;
    friend void PrintTo(const AttendedCase& c, std::ostream* out) { *out << c.name; }
};

class AttendedConsent : public PairingFixture, public ::testing::WithParamInterface<AttendedCase> {};

TEST_P(AttendedConsent, AsksTheOwnerAndWithdrawsTheAlertAfter90Seconds) {
    const auto& c = GetParam();
    startRegistered(false, c.control);
    offer(kOffer, kNonce);
    drain();
    // The start may have shown the window already, so only the increase caused by the question is
    // checked.
    const int shows = view.windowShows;
    authenticate(kOffer, kNonce, proofFor(kNonce));

    EXPECT_EQ(sent(), std::vector<json>{(json{{"type", "awaiting-consent"}, {"offer", kOffer}})});
    EXPECT_EQ(view.windowShows, shows + 1);
    ASSERT_EQ(view.alerts.size(), 1u);
    const auto& alert = view.alerts[0].alert;
    EXPECT_EQ(alert.message, T(Text::consentQuestion));
    EXPECT_EQ(alert.informative, T(c.informative));
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{T(Text::refuse), T(c.allow)}));
    EXPECT_EQ(title(), T(Text::titleAwaitingOwner));
    EXPECT_EQ(detail(), T(Text::awaitingOwner));

    // Just short of the 90 s the owner has. The alert must still be open here, and be withdrawn
    // together with the refusal one hundredth of a second later.
    advance(89.99);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(view.alerts.size(), 1u);

    advance(0.01);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_EQ(title(), T(Text::titleOnline));
    EXPECT_EQ(detail(), kPairingTimedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttendedConsent,
    ::testing::Values(
        AttendedCase{"viewOnly", false, Text::consentViewOnly, Text::allowView},
        AttendedCase{"control", true, Text::consentWithControl, Text::allowViewAndControl}),
    CaseName{});

TEST_F(Consent, OwnersAnswerGivesConsentOnlyForTheSecondButton) {
    struct Case {
        int response;
        json expected;
    };
    startRegistered(false, true);
    // The expected messages name offers 1, 2 and 3, so the order of the cases is tied to this
    // counter.
    std::uint64_t n = 1;
    for (const auto& c :
         {Case{1, consent(true, offerId(1))}, Case{0, refusal(offerId(2))}, Case{-1, refusal(offerId(3))}}) {
        SCOPED_TRACE(c.response);
        prove(offerId(n), nonceText(n));
        view.answerLast(c.response);
        EXPECT_EQ(sent(), std::vector<json>{c.expected});
        EXPECT_TRUE(view.alerts.empty());
        if (c.response == 1) {
            EXPECT_EQ(title(), T(Text::titleEstablishing));
            EXPECT_EQ(detail(), kConsentSent);
            // A given consent leaves the pairing waiting for the relay, so it has to be ended by
            // hand before the next case. The two refusals have already ended theirs.
            deliver({{"type", "viewer-left"}, {"offer", offerId(n)}});
        } else {
            EXPECT_EQ(detail(), kPairingEnded);
        }
        ++n;
    }
}

TEST_F(Consent, OwnersConsentLeavesTheRelay15Seconds) {
    startRegistered(false);
    prove();
    // Uses up 80 of the owner's 90 s. The next step reaches 94.99 s, past the owner's deadline,
    // without a refusal, so the answer has replaced that deadline with a new one of 15 s, due at
    // 95 s.
    advance(80);
    view.answerLast(1);
    EXPECT_EQ(sent(), std::vector<json>{consent(false)});
    advance(14.99);
    EXPECT_TRUE(drain().empty());
    advance(0.01);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

TEST_F(Consent, ControllerLeavingFirstWithdrawsTheAlertWithoutEffect) {
    startRegistered(false);
    std::uint64_t n = 1;
    for (const char* type : {"viewer-left", "error"}) {
        SCOPED_TRACE(type);
        // Stops with the owner's alert open, so both messages arrive while the question is still
        // unanswered.
        prove(offerId(n), nonceText(n));
        ASSERT_EQ(view.alerts.size(), 1u);
        deliver({{"type", type}, {"offer", offerId(n)}});
        EXPECT_TRUE(view.alerts.empty());
        EXPECT_TRUE(drain().empty()) << "neither a refusal nor a consent";
        EXPECT_EQ(title(), T(Text::titleOnline));
        EXPECT_EQ(detail(), kPairingEnded);
        // An error that names the offer ends this pairing only; the service goes on.
        EXPECT_TRUE(serviceOn());
        ++n;
    }
}

// The relay's acceptance starts the capture with settings that follow the negotiation.
struct StreamCase {
    const char* name;
    // Members added to the acceptance. The fields after control are the capture settings expected
    // to follow from them.
    json negotiation;
    bool control;
    bool frameAck;
    bool video;
    StreamQuality quality;
    // The negotiated video window when there is video, and 1 for single images.
    int creditLimit;
    // False only when the controller has control and frames are acknowledged. With control but
    // without frameAck the cursor stays in the picture.
    bool showsCursor;
    // In seconds: 1/15 for hd and 0.05, which is 20 frames a second, for smooth. Image and video
    // follow the same rule.
    double interval;
    friend void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }
};

class Acceptance : public PairingFixture, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Acceptance, StartsTheCaptureForTheNegotiatedStream) {
    const auto& c = GetParam();
    startRegistered(true, c.control);
    prove();
    // Checked first because an acceptance that does not match the consent is ignored, and the
    // missing capture would then not point to the real cause.
    ASSERT_EQ(consentedControl(kOffer), c.control);
    deliver(accepted(c.negotiation));

    ASSERT_EQ(captures.captures.size(), 1u);
    const auto& settings = capture().settings;
    EXPECT_EQ(settings.frameAck, c.frameAck);
    EXPECT_EQ(settings.video, c.video);
    EXPECT_EQ(settings.quality, c.quality);
    EXPECT_EQ(settings.creditLimit, c.creditLimit);
    EXPECT_EQ(settings.showsCursor, c.showsCursor);
    EXPECT_DOUBLE_EQ(settings.minimumInterval, c.interval);
    // The start has been requested but not yet reported as finished. The title already says
    // connected at this point, so it does not wait for the capture.
    EXPECT_TRUE(capture().startDone) << "the capture is being started";
    EXPECT_EQ(title(), T(Text::titleConnected));
    EXPECT_EQ(detail(), c.control ? kWithControl : kViewOnly);
    EXPECT_TRUE(drain().empty());

    // No pairing deadline runs once accepted.
    advance(60);
    EXPECT_TRUE(streaming());
    EXPECT_TRUE(drain().empty());
}

// A complete and valid video negotiation. The last two invalid sets further down differ from it in
// one member each.
const json kVideoHd = {
    {"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}};
const json kVideoSmooth = {
    {"frameAck", true}, {"streamQuality", "smooth"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}};

INSTANTIATE_TEST_SUITE_P(Cases, Acceptance,
                         ::testing::Values(StreamCase{"imageViewOnly", json::object(), false, false, false,
                                                      StreamQuality::hd, 1, true, 1.0 / 15},
                                           StreamCase{"imageWithControl", json::object(), true, false, false,
                                                      StreamQuality::hd, 1, true, 1.0 / 15},
                                           StreamCase{"ackedImageViewOnly",
                                                      {{"frameAck", true}},
                                                      false,
                                                      true,
                                                      false,
                                                      StreamQuality::hd,
                                                      1,
                                                      true,
                                                      1.0 / 15},
                                           StreamCase{"ackedImageSmoothWithControl",
                                                      {{"frameAck", true}, {"streamQuality", "smooth"}},
                                                      true,
                                                      true,
                                                      false,
                                                      StreamQuality::smooth,
                                                      1,
                                                      false,
                                                      0.05},
                                           StreamCase{"videoHdWithControl", kVideoHd, true, true, true,
                                                      StreamQuality::hd, 6, false, 1.0 / 15},
                                           StreamCase{"videoSmoothViewOnly", kVideoSmooth, false, true, true,
                                                      StreamQuality::smooth, 6, true, 0.05}),
                         CaseName{});

TEST_F(Consent, AcceptanceThatDoesNotMatchIsIgnoredUntilTheDeadline) {
    startRegistered(true);
    prove();
    // The consent was given without control, so the last entry differs only in that value. The
    // string and the 0 show that control must be a JSON boolean and that nothing is converted to
    // one.
    const json mismatches[] = {
        {{"type", "accepted"}, {"offer", offerId(2)}, {"control", false}},
        {{"type", "accepted"}, {"control", false}},
        {{"type", "accepted"}, {"offer", kOffer}},
        {{"type", "accepted"}, {"offer", kOffer}, {"control", "false"}},
        {{"type", "accepted"}, {"offer", kOffer}, {"control", 0}},
        {{"type", "accepted"}, {"offer", kOffer}, {"control", true}},
    };
    for (const auto& message : mismatches) {
        deliver(message);
        EXPECT_TRUE(captures.captures.empty()) << message;
    }
    // A mismatch is passed over in silence and the service stays on, unlike an acceptance with
    // invalid stream members, which stops it.
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(serviceOn());

    // Counted from the consent: the mismatched messages neither stopped the deadline nor started
    // it anew.
    advance(15);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

TEST_F(Consent, AcceptanceBeforeConsentOrRepeatedIsIgnored) {
    startRegistered(false);
    prove();
    // Arrives while the owner's alert is still open. It must not start a capture, and it must not
    // close the question either.
    deliver(accepted(json::object()));
    EXPECT_TRUE(captures.captures.empty()) << "the owner has not answered";
    EXPECT_EQ(view.alerts.size(), 1u);

    view.answerLast(1);
    drain();
    deliver(accepted({{"frameAck", true}}));
    ASSERT_TRUE(streaming());
    // Asks for video where the first acceptance asked for images. The running capture must keep
    // its settings and must not be stopped or replaced.
    deliver(accepted(kVideoHd));
    EXPECT_EQ(captures.captures.size(), 1u);
    EXPECT_FALSE(capture().settings.video);
    EXPECT_EQ(capture().stops, 0);
}

TEST_F(Consent, InvalidStreamParametersStopTheService) {
    startRegistered(true);
    // In order: a number for a boolean, an unknown quality, a window without a codec, a window of
    // 7 where 6 is accepted, and video without acknowledged frames.
    const json invalid[] = {
        {{"frameAck", 1}},
        {{"streamQuality", "tiny"}},
        {{"videoWindow", 6}},
        {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 7}},
        {{"frameAck", false}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
    };
    std::uint64_t n = 1;
    for (const auto& negotiation : invalid) {
        SCOPED_TRACE(negotiation.dump());
        prove(offerId(n), nonceText(n));
        // Taken before the acceptance because that closes this connection, and the service is
        // started again on a new one later in the loop.
        auto& stopped = task();
        deliver(accepted(negotiation, offerId(n)));

        EXPECT_FALSE(serviceOn());
        // The stored preference is switched off together with the running service.
        EXPECT_FALSE(prefs.values[PrefKey::service]);
        EXPECT_EQ(title(), T(Text::titleServiceError));
        EXPECT_EQ(detail(), T(Text::protocolStream));
        EXPECT_TRUE(captures.captures.empty());
        EXPECT_EQ(stopped.closeCode, 1001);
        EXPECT_TRUE(drain().empty()) << "no refusal before the socket closes";

        // The owner starts the service again for the next case.
        host->toggleService();
        // The restarted service has to be registered again before it answers the next offer.
        deliver(ready());
        drain();
        ++n;
    }
}

// Whoever ends a running pairing, it releases everything; only the owner's end tells the relay.
TEST_F(Consent, EveryWayARunningPairingEnds) {
    struct Case {
        const char* name;
        // Gets the offer id of the running pairing, since the relay's messages have to name it to
        // have an effect.
        std::function<void(const std::string& offer)> end;
        bool refusalSent;
    };
    const Case cases[] = {
        {"owner ends the connection", [this](const std::string&) { host->endViewer(); }, true},
        {"controller leaves",
         [this](const std::string& id) {
             deliver({{"type", "viewer-left"}, {"offer", id}});
         },
         false},
        {"relay ends the pairing",
         [this](const std::string& id) {
             deliver({{"type", "error"}, {"offer", id}});
         },
         false},
    };
    startRegistered(true);
    std::uint64_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = offerId(n);
        prove(id, nonceText(n++));
        deliver(accepted({{"frameAck", true}}, id));
        // Kept as a reference so that the same capture can be checked after its pairing has ended.
        auto& running = capture();
        running.finishStart(true);
        // With frameAck negotiated and no acknowledgement delivered, this picture stays open, so
        // the pairing ends with a deadline still running.
        running.frame({0xFF, 0xD8, 0xFF, 0xD9}, std::nullopt);
        drain();

        // Messages naming another pairing change nothing.
        deliver({{"type", "viewer-left"}, {"offer", offerId(99)}});
        deliver({{"type", "error"}, {"offer", offerId(99)}});
        ASSERT_TRUE(streaming());
        // Both messages name offer 99, which is not the running one, so the capture must go on
        // untouched.
        EXPECT_EQ(running.stops, 0);

        c.end(id);
        EXPECT_EQ(sent(), c.refusalSent ? std::vector<json>{refusal(id)} : std::vector<json>{});
        // Stopped exactly once, whichever side ended the pairing.
        EXPECT_EQ(running.stops, 1);
        EXPECT_FALSE(task().closeCode) << "the connection stays";
        EXPECT_EQ(title(), T(Text::titleOnline));
        EXPECT_EQ(detail(), kPairingEnded);
        // The unacknowledged picture's deadline went with the pairing.
        advance(60);
        EXPECT_EQ(detail(), kPairingEnded);
        // Still the first connection after all the cases so far: ending a pairing does not make
        // the host connect again.
        EXPECT_EQ(sockets.tasks.size(), 1u);
    }
}

TEST_F(Consent, EndingWithoutAPairingSendsNothing) {
    startRegistered(true);
    // With no pairing there is nobody to refuse, so no message goes out, but the detail text still
    // changes to that of an ended pairing.
    host->endViewer();
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(title(), T(Text::titleOnline));
    EXPECT_EQ(detail(), kPairingEnded);
}

TEST_F(Consent, RefusalStillGoesOutWhileTheEndedPairingsMediaIsPurged) {
    startRegistered(true);
    offer(kOffer, kNonce);
    drain();
    // Done step by step and not with prove(), because the test needs the consent to be sent but
    // not yet completed.
    authenticate(kOffer, kNonce, proofFor(kNonce));
    ASSERT_EQ(task().unansweredSends(), 1u) << "the consent is in flight";
    // The relay accepts before the consent's send has completed.
    deliver(accepted(kVideoHd));
    auto& running = capture();
    running.finishStart(true);
    running.configure(
        VideoConfiguration(std::vector<std::uint8_t>{1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0}, 64, 48));
    running.frame({0, 0, 0, 2, 0x65, 0x88}, true);
    running.frame({0, 0, 0, 2, 0x41, 0x9A}, false);
    // The count covers the whole connection: one message from before the offer, the challenge and
    // the consent. While the consent is in flight, the configuration and both packets wait behind
    // it.
    ASSERT_EQ(task().sent.size(), 3u) << "only the consent has left: configuration and packets wait";

    host->endViewer();
    const auto messages = drain();
    // Just two messages come out: the consent that was already on its way and the refusal after
    // it. The waiting media is dropped, and the refusal must not be dropped with it.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(json::parse(messages[0].data), consent(false));
    EXPECT_EQ(json::parse(messages[1].data), refusal(kOffer));
}

TEST_F(Consent, CaptureThatCannotStartEndsThePairingWithAnError) {
    struct Case {
        const char* name;
        // Calls capture() only when it runs, so it reaches the capture made in its own round.
        std::function<void()> fail;
        std::string text;
    };
    const Case cases[] = {
        // As when the X display is gone or the desktop refuses the capture.
        {"start fails", [this] { capture().finishStart(false); },
         T(Text::captureUnavailable)},
        {"capture stops by itself", [this] { capture().callbacks.failure(); },
         T(Text::captureStopped)},
    };
    startRegistered(true);
    std::uint64_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = offerId(n);
        prove(id, nonceText(n++));
        // Captures of earlier cases stay in the list, so the new one is recognised by the count
        // going up by one.
        const auto made = captures.captures.size();
        deliver(accepted(json::object(), id));
        ASSERT_EQ(captures.captures.size(), made + 1);
        c.fail();
        // The capture is stopped once even if it never got started or had stopped by itself.
        EXPECT_EQ(capture().stops, 1);

        // The relay is told with an error that names the offer, where an end by the owner sends a
        // refusal.
        EXPECT_EQ(sent(), std::vector<json>{(json{{"type", "error"}, {"offer", id}})});
        EXPECT_FALSE(task().closeCode) << "the connection stays";
        EXPECT_EQ(title(), T(Text::titleOnline));
        EXPECT_EQ(detail(), c.text);
    }
}

TEST_F(Consent, LateStartOfAnEndedPairingsCaptureDoesNotTouchTheNextPairing) {
    startRegistered(true);
    prove(offerId(1), nonceText(1));
    deliver(accepted(json::object(), offerId(1)));
    // The fake keeps a capture after its pairing has ended, so its start can still be reported
    // through this reference later on.
    auto& first = capture();
    deliver({{"type", "viewer-left"}, {"offer", offerId(1)}});
    ASSERT_EQ(first.stops, 1);

    prove(offerId(2), nonceText(2));
    deliver(accepted(json::object(), offerId(2)));
    auto& second = capture();
    ASSERT_NE(&first, &second);

    // The first late report is a success, arriving while the second pairing runs. It must not be
    // taken for the second capture's start, nor bring the first one back.
    first.finishStart(true);
    EXPECT_EQ(first.stops, 1) << "stopped when its pairing ended; its late start changes nothing";
    EXPECT_EQ(second.stops, 0);
    EXPECT_TRUE(streaming());

    deliver({{"type", "viewer-left"}, {"offer", offerId(2)}});
    prove(offerId(3), nonceText(3));
    deliver(accepted(json::object(), offerId(3)));
    drain();
    // The second late report is a failure, arriving while the third pairing runs. Taken for the
    // current capture, it would end that pairing with an error to the relay.
    second.finishStart(false);
    EXPECT_TRUE(drain().empty()) << "no error for a pairing that is over";
    EXPECT_TRUE(streaming());

    // The third capture's own start is still accepted after the two late reports.
    capture().finishStart(true);
    EXPECT_EQ(capture().stops, 0) << "the running pairing's capture keeps running";
}

}  // namespace
}  // namespace rh::test
