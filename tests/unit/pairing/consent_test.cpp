#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/unit/host/pairing_fixture.h"

namespace rh::test {
namespace {

using nlohmann::json;
using Consent = PairingFixture;

json consent(bool control, const std::string& offer = kOffer) {
    return {{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", control}};
}

const std::string kConsentSent = "已允许本次连接，等待中转服务器确认。尚未共享屏幕。";
const std::string kViewOnly = "正在共享主显示器 · 仅查看。关闭窗口仍运行，可随时暂停或结束连接。";
const std::string kWithControl = "正在共享主显示器 · 已允许键鼠控制。关闭窗口仍运行，可随时暂停或结束连接。";

// Names parameterized cases after their `name`.
struct CaseName {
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
    bool control;
    friend void PrintTo(const UnattendedCase& c, std::ostream* out) { *out << c.name; }
};

class UnattendedConsent : public PairingFixture, public ::testing::WithParamInterface<UnattendedCase> {};

TEST_P(UnattendedConsent, ConsentsAtOnceAndTheRelaysAcceptanceMustRepeatTheControl) {
    const auto& c = GetParam();
    startRegistered(true, c.checkbox);
    permissions.trusted = c.trustedAtConsent;
    offer(kOffer, kNonce);
    drain();
    authenticate(kOffer, kNonce, proofFor(kNonce));

    EXPECT_EQ(sent(), std::vector<json>{consent(c.control)});
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_EQ(host->statusText(), "正在建立连接");
    EXPECT_EQ(view.stateText, kConsentSent);
    ASSERT_TRUE(pairing());
    EXPECT_TRUE(pairing()->authenticated);
    EXPECT_TRUE(pairing()->consentSent);
    EXPECT_EQ(pairing()->control, c.control);

    deliver({{"type", "accepted"}, {"offer", kOffer}, {"control", !c.control}});
    EXPECT_FALSE(host->pairing().connected);
    deliver({{"type", "accepted"}, {"offer", kOffer}, {"control", c.control}});
    EXPECT_TRUE(host->pairing().connected);
    EXPECT_EQ(host->statusText(), "已连接");
    EXPECT_EQ(view.stateText, c.control ? kWithControl : kViewOnly);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnattendedConsent,
                         ::testing::Values(UnattendedCase{"viewOnly", false, true, false},
                                           UnattendedCase{"control", true, true, true},
                                           UnattendedCase{"controlWithoutTrust", true, false, false}),
                         CaseName{});

TEST_F(Consent, RelayHas15SecondsToAcceptAnUnattendedConsent) {
    startRegistered(true);
    prove();
    advance(14.99);
    EXPECT_TRUE(drain().empty());
    ASSERT_TRUE(pairing());

    advance(0.01);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_FALSE(pairing());
    EXPECT_EQ(host->statusText(), "在线等待");
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

// Attended consent: the owner's alert names what the controller will be allowed.
struct AttendedCase {
    const char* name;
    bool control;
    const char* informative;
    const char* allow;
    friend void PrintTo(const AttendedCase& c, std::ostream* out) { *out << c.name; }
};

class AttendedConsent : public PairingFixture, public ::testing::WithParamInterface<AttendedCase> {};

TEST_P(AttendedConsent, AsksTheOwnerAndWithdrawsTheAlertAfter90Seconds) {
    const auto& c = GetParam();
    startRegistered(false, c.control);
    offer(kOffer, kNonce);
    drain();
    const int shows = view.windowShows;
    authenticate(kOffer, kNonce, proofFor(kNonce));

    EXPECT_EQ(sent(), std::vector<json>{(json{{"type", "awaiting-consent"}, {"offer", kOffer}})});
    EXPECT_EQ(view.windowShows, shows + 1);
    ASSERT_EQ(view.alerts.size(), 1u);
    const auto& alert = view.alerts[0].alert;
    EXPECT_EQ(alert.message, "允许已验证密码的控制端连接？");
    EXPECT_EQ(alert.informative, c.informative);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"拒绝", c.allow}));
    EXPECT_EQ(host->pairing().approvalAlert, view.alerts[0].id);
    EXPECT_EQ(host->statusText(), "等待本机确认");
    EXPECT_EQ(view.stateText, "密码验证通过，等待你确认。尚未共享屏幕。");
    EXPECT_FALSE(pairing()->consentSent);

    advance(89.99);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(view.alerts.size(), 1u);

    advance(0.01);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_FALSE(host->pairing().approvalAlert);
    EXPECT_FALSE(pairing());
    EXPECT_EQ(host->statusText(), "在线等待");
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttendedConsent,
    ::testing::Values(
        AttendedCase{"viewOnly", false,
                     "对方已证明持有连接密码，请核对接收人。本次仅查看主显示器，不允许键盘鼠标操作。",
                     "允许查看"},
        AttendedCase{"control", true,
                     "对方已证明持有连接密码，请核对接收人。本次将查看主显示器并控制键盘鼠标。你可随时结束连"
                     "接或暂停服务。",
                     "允许查看与控制"}),
    CaseName{});

TEST_F(Consent, OwnersAnswerGivesConsentOnlyForTheSecondButton) {
    struct Case {
        int response;
        json expected;
    };
    startRegistered(false, true);
    std::uint64_t n = 1;
    for (const auto& c :
         {Case{1, consent(true, offerId(1))}, Case{0, refusal(offerId(2))}, Case{-1, refusal(offerId(3))}}) {
        SCOPED_TRACE(c.response);
        prove(offerId(n), nonceText(n));
        view.answerLast(c.response);
        EXPECT_EQ(sent(), std::vector<json>{c.expected});
        EXPECT_FALSE(host->pairing().approvalAlert);
        if (c.response == 1) {
            EXPECT_EQ(host->statusText(), "正在建立连接");
            EXPECT_EQ(view.stateText, kConsentSent);
            deliver({{"type", "viewer-left"}, {"offer", offerId(n)}});
        } else {
            EXPECT_FALSE(pairing());
            EXPECT_EQ(view.stateText, kPairingEnded);
        }
        ++n;
    }
}

TEST_F(Consent, OwnersConsentLeavesTheRelay15Seconds) {
    startRegistered(false);
    prove();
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
        prove(offerId(n), nonceText(n));
        ASSERT_EQ(view.alerts.size(), 1u);
        deliver({{"type", type}, {"offer", offerId(n)}});
        EXPECT_TRUE(view.alerts.empty());
        EXPECT_FALSE(host->pairing().approvalAlert);
        EXPECT_TRUE(drain().empty()) << "neither a refusal nor a consent";
        EXPECT_FALSE(pairing());
        EXPECT_EQ(host->statusText(), "在线等待");
        EXPECT_EQ(view.stateText, kPairingEnded);
        EXPECT_TRUE(host->service().wanted);
        ++n;
    }
}

// The relay's acceptance starts the capture with settings that follow the negotiation.
struct StreamCase {
    const char* name;
    json negotiation;
    bool control;
    bool frameAck;
    bool video;
    StreamQuality quality;
    int creditLimit;
    bool showsCursor;
    double interval;
    friend void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }
};

class Acceptance : public PairingFixture, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Acceptance, StartsTheCaptureForTheNegotiatedStream) {
    const auto& c = GetParam();
    startRegistered(true, c.control);
    prove();
    ASSERT_EQ(pairing()->control, c.control);
    deliver(accepted(c.negotiation));

    ASSERT_TRUE(host->pairing().connected);
    EXPECT_FALSE(host->pairing().pairingTimer);
    EXPECT_EQ(pairing()->frameAck, c.frameAck);
    EXPECT_EQ(pairing()->video, c.video);
    EXPECT_EQ(pairing()->quality, c.quality);
    ASSERT_EQ(captures.captures.size(), 1u);
    EXPECT_EQ(host->stream().capture.get(), captures.captures[0].get());
    const auto& settings = capture().settings;
    EXPECT_EQ(settings.frameAck, c.frameAck);
    EXPECT_EQ(settings.video, c.video);
    EXPECT_EQ(settings.quality, c.quality);
    EXPECT_EQ(settings.creditLimit, c.creditLimit);
    EXPECT_EQ(settings.showsCursor, c.showsCursor);
    EXPECT_DOUBLE_EQ(settings.minimumInterval, c.interval);
    EXPECT_TRUE(capture().startDone) << "the capture is being started";
    EXPECT_EQ(host->statusText(), "已连接");
    EXPECT_EQ(view.stateText, c.control ? kWithControl : kViewOnly);
    EXPECT_TRUE(drain().empty());

    // No pairing deadline runs once accepted.
    advance(60);
    EXPECT_TRUE(host->pairing().connected);
}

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
        EXPECT_FALSE(host->pairing().connected) << message;
    }
    EXPECT_TRUE(captures.captures.empty());
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(host->service().wanted);

    advance(15);
    EXPECT_EQ(sent(), std::vector<json>{refusal(kOffer)});
    EXPECT_EQ(view.stateText, kPairingTimedOut);
}

TEST_F(Consent, AcceptanceBeforeConsentOrRepeatedIsIgnored) {
    startRegistered(false);
    prove();
    deliver(accepted(json::object()));
    EXPECT_FALSE(host->pairing().connected) << "the owner has not answered";
    EXPECT_EQ(view.alerts.size(), 1u);

    view.answerLast(1);
    drain();
    deliver(accepted({{"frameAck", true}}));
    ASSERT_TRUE(host->pairing().connected);
    deliver(accepted(kVideoHd));
    EXPECT_EQ(captures.captures.size(), 1u);
    EXPECT_FALSE(pairing()->video);
    EXPECT_EQ(capture().stops, 0);
}

TEST_F(Consent, InvalidStreamParametersStopTheService) {
    startRegistered(true);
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
        auto& stopped = task();
        deliver(accepted(negotiation, offerId(n)));

        EXPECT_FALSE(host->service().wanted);
        EXPECT_FALSE(prefs.values[PrefKey::service]);
        EXPECT_EQ(host->statusText(), "服务错误");
        EXPECT_EQ(view.stateText, "中转服务器画面协议无效（protocol-stream）。已暂停服务。");
        EXPECT_FALSE(pairing());
        EXPECT_FALSE(host->pairing().connected);
        EXPECT_TRUE(captures.captures.empty());
        EXPECT_EQ(stopped.closeCode, 1001);
        EXPECT_TRUE(drain().empty()) << "no refusal before the socket closes";

        // The owner starts the service again for the next case.
        host->toggleService();
        deliver({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}});
        drain();
        ++n;
    }
}

// Whoever ends a running pairing, it releases everything; only the owner's end tells the relay.
TEST_F(Consent, EveryWayARunningPairingEnds) {
    struct Case {
        const char* name;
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
        auto& running = capture();
        running.finishStart(true);
        running.callbacks.frame({0xFF, 0xD8, 0xFF, 0xD9}, std::nullopt);
        drain();
        ASSERT_TRUE(host->stream().frameAckTimer);

        // Messages naming another pairing change nothing.
        deliver({{"type", "viewer-left"}, {"offer", offerId(99)}});
        deliver({{"type", "error"}, {"offer", offerId(99)}});
        ASSERT_TRUE(host->pairing().connected);
        EXPECT_EQ(running.stops, 0);
        EXPECT_EQ(host->statusText(), "已连接");

        c.end(id);
        EXPECT_EQ(sent(), c.refusalSent ? std::vector<json>{refusal(id)} : std::vector<json>{});
        EXPECT_FALSE(pairing());
        EXPECT_FALSE(host->pairing().connected);
        EXPECT_EQ(running.stops, 1);
        EXPECT_FALSE(host->stream().capture);
        EXPECT_FALSE(host->stream().frameAckTimer);
        EXPECT_FALSE(host->stream().frameBusy);
        EXPECT_EQ(host->stream().pendingFrameSentAt, 0);
        EXPECT_TRUE(host->relay().registered);
        EXPECT_EQ(host->statusText(), "在线等待");
        EXPECT_EQ(view.stateText, kPairingEnded);
    }
}

TEST_F(Consent, EndingWithoutAPairingSendsNothing) {
    startRegistered(true);
    host->endViewer();
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(host->statusText(), "在线等待");
    EXPECT_EQ(view.stateText, kPairingEnded);
}

TEST_F(Consent, RefusalStillGoesOutWhileTheEndedPairingsMediaIsPurged) {
    startRegistered(true);
    offer(kOffer, kNonce);
    drain();
    authenticate(kOffer, kNonce, proofFor(kNonce));
    ASSERT_EQ(task().unansweredSends(), 1u) << "the consent is in flight";
    // The relay accepts before the consent's send has completed.
    deliver(accepted(kVideoHd));
    auto& running = capture();
    running.finishStart(true);
    running.callbacks.configuration(
        VideoConfiguration(std::vector<std::uint8_t>{1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0}, 64, 48));
    running.callbacks.frame({0, 0, 0, 2, 0x65, 0x88}, true);
    running.callbacks.frame({0, 0, 0, 2, 0x41, 0x9A}, false);
    ASSERT_EQ(host->relay().outbound.size(), 3u) << "video configuration and two packets wait";

    host->endViewer();
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(json::parse(messages[0].data), consent(false));
    EXPECT_EQ(json::parse(messages[1].data), refusal(kOffer));
}

TEST_F(Consent, CaptureThatCannotStartEndsThePairingWithAnError) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string text;
    };
    const Case cases[] = {
        {"screen recording not allowed", [this] { permissions.captureGranted = false; },
         "请在系统设置 → 隐私与安全性 → 屏幕录制中允许此助手。按系统提示重新打开后连接。"},
        {"start fails", [this] { capture().finishStart(false); },
         "无法获取主显示器画面，请检查屏幕录制权限后重新连接。"},
        {"capture stops by itself", [this] { capture().callbacks.failure(); },
         "屏幕共享已停止，请检查录屏权限后重新连接。"},
    };
    startRegistered(true);
    std::uint64_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = offerId(n);
        prove(id, nonceText(n++));
        const auto made = captures.captures.size();
        const bool beforeStart = c.text.starts_with("请在系统设置");
        if (beforeStart) c.fail();
        deliver(accepted(json::object(), id));
        if (!beforeStart) {
            ASSERT_EQ(captures.captures.size(), made + 1);
            c.fail();
            EXPECT_EQ(capture().stops, 1);
        } else {
            EXPECT_EQ(captures.captures.size(), made) << "no capture without the permission";
            EXPECT_EQ(permissions.captureRequests, 1);
            permissions.captureGranted = true;
        }

        EXPECT_EQ(sent(), std::vector<json>{(json{{"type", "error"}, {"offer", id}})});
        EXPECT_FALSE(pairing());
        EXPECT_FALSE(host->stream().capture);
        EXPECT_TRUE(host->relay().registered);
        EXPECT_EQ(host->statusText(), "在线等待");
        EXPECT_EQ(view.stateText, c.text);
    }
}

TEST_F(Consent, LateStartOfAnEndedPairingsCaptureDoesNotTouchTheNextPairing) {
    startRegistered(true);
    prove(offerId(1), nonceText(1));
    deliver(accepted(json::object(), offerId(1)));
    auto& first = capture();
    deliver({{"type", "viewer-left"}, {"offer", offerId(1)}});
    ASSERT_EQ(first.stops, 1);

    prove(offerId(2), nonceText(2));
    deliver(accepted(json::object(), offerId(2)));
    auto& second = capture();
    ASSERT_NE(&first, &second);

    first.finishStart(true);
    EXPECT_EQ(first.stops, 2) << "a capture that started for an ended pairing is stopped";
    EXPECT_EQ(second.stops, 0);
    EXPECT_TRUE(host->pairing().connected);

    deliver({{"type", "viewer-left"}, {"offer", offerId(2)}});
    prove(offerId(3), nonceText(3));
    deliver(accepted(json::object(), offerId(3)));
    drain();
    second.finishStart(false);
    EXPECT_TRUE(drain().empty()) << "no error for a pairing that is over";
    EXPECT_TRUE(host->pairing().connected);
    EXPECT_EQ(capture().stops, 0);
    EXPECT_EQ(host->statusText(), "已连接");

    capture().finishStart(true);
    EXPECT_EQ(capture().stops, 0) << "the running pairing's capture keeps running";
}

}  // namespace
}  // namespace rh::test
