#include "video/screen_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "texts/host_error.h"
#include "tests/support/fake_capture_backend.h"
#include "tests/support/fake_compression_session.h"
#include "tests/support/virtual_main_loop.h"

namespace rh {
namespace {

constexpr const char* captureQueue = "com.velmorasolen.remote.host.capture";
constexpr const char* startQueue = "com.velmorasolen.remote.host.capture.start";

// A small picture whose first byte tells it apart from the others.
std::shared_ptr<const PixelBuffer> picture(std::uint8_t tag) {
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = 4;
    buffer->height = 2;
    buffer->stride = 16;
    buffer->bytes.assign(32, tag);
    return buffer;
}

CaptureSettings imageSettings(bool frameAck) {
    CaptureSettings settings;
    settings.frameAck = frameAck;
    settings.video = false;
    settings.creditLimit = 1;
    return settings;
}

CaptureSettings videoSettings(StreamQuality quality = StreamQuality::hd) {
    CaptureSettings settings;
    settings.frameAck = true;
    settings.video = true;
    settings.quality = quality;
    settings.creditLimit = videoWindow;
    settings.minimumInterval = rh::settings(quality).videoPacingInterval;
    return settings;
}

class ScreenCaptureTest : public ::testing::Test {
protected:
    std::shared_ptr<ScreenCapture> make(const CaptureSettings& settings) {
        CaptureCallbacks callbacks;
        callbacks.configuration = [this](const VideoConfiguration& configuration) {
            configurations.push_back(configuration);
        };
        callbacks.frame = [this](std::vector<std::uint8_t> frame, std::optional<bool> keyFrame) {
            frames.push_back(std::move(frame));
            keyFrames.push_back(keyFrame);
        };
        callbacks.failure = [this] { ++failures; };
        return std::make_shared<ScreenCapture>(CaptureEnvironment{loop, queues, backends, jpeg, sessions},
                                               settings, std::move(callbacks));
    }

    // Starts `capture` and lets the start run to its end.
    void start(ScreenCapture& capture) {
        capture.start([this](bool ok) { started = ok; });
        queues.settle();
    }

    // Makes and starts a capture, which must succeed.
    std::shared_ptr<ScreenCapture> running(const CaptureSettings& settings) {
        auto capture = make(settings);
        start(*capture);
        EXPECT_EQ(started, true);
        return capture;
    }

    test::FakeCaptureBackend& backend() { return *backends.backend; }
    test::LoopTaskQueue& queue() { return queues.queue(captureQueue); }
    test::FakeSessionState& session() { return *sessions.state; }

    void deliver(std::shared_ptr<const PixelBuffer> result, CaptureStatus status = CaptureStatus::complete) {
        backend().deliver(std::move(result), status);
        queues.settle();
    }

    test::VirtualMainLoop loop;
    test::LoopTaskQueueFactory queues{loop};
    test::FakeCaptureBackendFactory backends;
    test::FakeJpegEncoder jpeg;
    test::FakeCompressionSessionFactory sessions;

    std::optional<bool> started;
    std::vector<VideoConfiguration> configurations;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::optional<bool>> keyFrames;
    int failures = 0;
};

// --- Start ---------------------------------------------------------------------------------

struct StartCase {
    const char* name;
    bool video;
    StreamQuality quality;
    DisplaySize display;
    int width;
    int height;
    double interval;
};

class ScreenCaptureStartTest : public ScreenCaptureTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ScreenCaptureStartTest, StartsTheBackendWithTheQualitysSizeAndInterval) {
    const StartCase& c = GetParam();
    backend().display = c.display;
    CaptureSettings settings = c.video ? videoSettings(c.quality) : imageSettings(true);
    settings.quality = c.quality;
    settings.showsCursor = false;
    auto capture = running(settings);

    EXPECT_EQ(queues.queues.size(), 2u);
    EXPECT_EQ(backend().starts, 1);
    EXPECT_EQ(backend().options.width, c.width);
    EXPECT_EQ(backend().options.height, c.height);
    EXPECT_DOUBLE_EQ(backend().options.minimumInterval, c.interval);
    EXPECT_FALSE(backend().options.showsCursor);
    EXPECT_EQ(backend().queue.get(), &queue()) << "pictures arrive on the capture queue";
    if (c.video) {
        EXPECT_EQ(sessions.creates, 1);
        EXPECT_EQ(session().width, c.width);
        EXPECT_EQ(session().height, c.height);
        EXPECT_EQ(loop.activeTimers(), 1u) << "the video timer";
    } else {
        EXPECT_EQ(sessions.creates, 0);
        EXPECT_EQ(loop.activeTimers(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScreenCaptureStartTest,
    ::testing::Values(
        StartCase{"ImageHd", false, StreamQuality::hd, {3840, 2160}, 1920, 1080, 1.0 / 8},
        StartCase{"ImageSmooth", false, StreamQuality::smooth, {3840, 2160}, 1280, 720, 1.0 / 8},
        StartCase{"VideoHd", true, StreamQuality::hd, {3840, 2160}, 1920, 1080, 1.0 / 15},
        StartCase{"VideoSmooth", true, StreamQuality::smooth, {1512, 982}, 1280, 830, 1.0 / 20}),
    [](const auto& named) { return std::string(named.param.name); });

TEST_F(ScreenCaptureTest, StartReportsFailuresOnTheMainThread) {
    backends.connectError = "cannot open X display :9";
    auto capture = make(imageSettings(true));
    capture->start([this](bool ok) { started = ok; });
    queues.queue(startQueue).drain();
    EXPECT_FALSE(started.has_value()) << "not before the main thread runs";
    loop.runPending();
    EXPECT_EQ(started, false);
}

struct FailedStartCase {
    const char* name;
    bool video;
    std::function<void(test::FakeCaptureBackendFactory&, test::FakeCompressionSessionFactory&)> arrange;
    std::optional<std::string> hostError;  // the text of a HostError, or any other error
};

class ScreenCaptureFailedStartTest : public ScreenCaptureTest,
                                     public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(ScreenCaptureFailedStartTest, FailsWithTheReasonAndLeavesNothingRunning) {
    const FailedStartCase& c = GetParam();
    c.arrange(backends, sessions);
    auto capture = make(c.video ? videoSettings() : imageSettings(false));
    if (c.hostError) {
        try {
            capture->startCapturing();
            ADD_FAILURE() << "the start succeeded";
        } catch (const HostError& error) {
            EXPECT_EQ(error.message(), *c.hostError);
        }
    } else {
        EXPECT_THROW(capture->startCapturing(), std::runtime_error);
    }
    capture->stop();
    queues.settle();
    EXPECT_EQ(loop.activeTimers(), 0u);
    EXPECT_EQ(failures, 0) << "a failed start is reported by the start alone";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ScreenCaptureFailedStartTest,
    ::testing::Values(
        FailedStartCase{"NoConnection", false,
                        [](auto& backends, auto&) { backends.connectError = "cannot open X display"; },
                        std::nullopt},
        FailedStartCase{"NoMainDisplay", false,
                        [](auto& backends, auto&) { backends.backend->display.reset(); },
                        std::string("无法找到主显示器。")},
        FailedStartCase{"BackendRefuses", false,
                        [](auto& backends, auto&) { backends.backend->startError = "BadAccess"; },
                        std::nullopt},
        FailedStartCase{
            "NoEncoder", true,
            [](auto&, auto& sessions) { sessions.createStatus = CompressionStatus::encoderFailed; },
            std::string("无法启动系统 H.264 编码器。")},
        FailedStartCase{"EncoderSettingsRefused", true,
                        [](auto&, auto& sessions) { sessions.state->refusedProperty = 0; },
                        std::string("系统不支持实时 H.264 编码设置。")}),
    [](const auto& named) { return std::string(named.param.name); });

// stop() at each point of the start: the start ends cancelled and nothing keeps running.
enum class StopPoint { beforeStart, whileConnecting, whileBackendStarts };

struct CancelCase {
    const char* name;
    bool video;
    StopPoint when;
};

class ScreenCaptureCancelTest : public ScreenCaptureTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ScreenCaptureCancelTest, EndsTheStartCancelledAndLeavesNothingRunning) {
    const CancelCase& c = GetParam();
    auto capture = make(c.video ? videoSettings() : imageSettings(true));
    if (c.when == StopPoint::beforeStart) capture->stop();
    if (c.when == StopPoint::whileConnecting) backends.onMake = [&] { capture->stop(); };
    if (c.when == StopPoint::whileBackendStarts) backend().onStart = [&] { capture->stop(); };

    EXPECT_THROW(capture->startCapturing(), CaptureCancelled);
    queues.settle();
    const bool backendStarted = c.when == StopPoint::whileBackendStarts;
    EXPECT_EQ(backend().starts, backendStarted ? 1 : 0);
    EXPECT_GE(backend().stops, backendStarted ? 1 : 0) << "a started backend is asked to stop";
    EXPECT_EQ(loop.activeTimers(), 0u) << "no video timer survives";
    if (c.video && backendStarted) {
        EXPECT_EQ(session().invalidations, 1) << "the encoder is stopped";
    }

    // Through the owner's interface the cancellation is a failed start.
    auto again = make(c.video ? videoSettings() : imageSettings(true));
    again->stop();
    start(*again);
    EXPECT_EQ(started, false);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(frames.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Points, ScreenCaptureCancelTest,
    ::testing::Values(CancelCase{"ImageBeforeStart", false, StopPoint::beforeStart},
                      CancelCase{"ImageWhileConnecting", false, StopPoint::whileConnecting},
                      CancelCase{"ImageWhileBackendStarts", false, StopPoint::whileBackendStarts},
                      CancelCase{"VideoBeforeStart", true, StopPoint::beforeStart},
                      CancelCase{"VideoWhileConnecting", true, StopPoint::whileConnecting},
                      CancelCase{"VideoWhileBackendStarts", true, StopPoint::whileBackendStarts}),
    [](const auto& named) { return std::string(named.param.name); });

// --- Image modes -----------------------------------------------------------------------------

TEST_F(ScreenCaptureTest, ImageModeSendsOnePicturePerCreditAndDropsTheRest) {
    auto capture = running(imageSettings(true));
    deliver(picture(1));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(keyFrames[0], std::nullopt) << "pictures carry no key frame flag";

    deliver(picture(2));
    EXPECT_EQ(frames.size(), 1u) << "no credit: the picture is dropped";
    EXPECT_EQ(jpeg.calls.size(), 1u) << "and never encoded";

    capture->releaseFrame(1);
    deliver(picture(3));
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(jpeg.calls.size(), 2u);
    EXPECT_EQ(jpeg.calls[1].firstByte, 3);
}

TEST_F(ScreenCaptureTest, ImageModeDeliversOnTheMainThread) {
    auto capture = running(imageSettings(false));
    backend().deliver(picture(1), CaptureStatus::complete);
    queue().drain();
    EXPECT_TRUE(frames.empty());
    loop.runPending();
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(ScreenCaptureTest, IgnoresIdleReportsAndMissingPictures) {
    auto capture = running(imageSettings(true));
    deliver(picture(1), CaptureStatus::idle);
    deliver(nullptr, CaptureStatus::complete);
    EXPECT_TRUE(jpeg.calls.empty());
    EXPECT_TRUE(frames.empty());
    deliver(picture(2));
    EXPECT_EQ(frames.size(), 1u) << "the credit was not spent on them";
}

struct LadderCase {
    const char* name;
    bool frameAck;
    std::map<int, std::optional<std::size_t>> sizes;
    std::vector<int> tried;
    std::optional<std::size_t> sent;  // nothing: the capture fails
};

class ScreenCaptureJpegTest : public ScreenCaptureTest, public ::testing::WithParamInterface<LadderCase> {};

TEST_P(ScreenCaptureJpegTest, TriesTheQualitiesUntilThePictureFits) {
    const LadderCase& c = GetParam();
    jpeg.sizes = c.sizes;
    auto capture = running(imageSettings(c.frameAck));
    deliver(picture(1));

    std::vector<int> tried;
    for (const auto& call : jpeg.calls) tried.push_back(call.quality);
    EXPECT_EQ(tried, c.tried);
    if (c.sent) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), *c.sent);
        EXPECT_EQ(failures, 0);
    } else {
        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(backend().stops, 1) << "a failing capture stops";
        capture->releaseFrame(1);
        deliver(picture(2));
        EXPECT_EQ(jpeg.calls.size(), c.tried.size()) << "and takes no picture after";
    }
}

constexpr std::size_t withHeader = 524280;  // the most an image packet's picture may be
constexpr std::size_t bare = 524288;        // the most a bare picture may be

INSTANTIATE_TEST_SUITE_P(
    Ladder, ScreenCaptureJpegTest,
    ::testing::Values(
        LadderCase{"FitsAt75", true, {{75, withHeader}}, {75}, withHeader},
        LadderCase{"FitsAt65", true, {{75, withHeader + 1}, {65, withHeader}}, {75, 65}, withHeader},
        LadderCase{"BareFitsAt75", false, {{75, bare}}, {75}, bare},
        LadderCase{"HeaderNeedsRoom", true, {{75, bare}, {65, bare}, {50, 9000}}, {75, 65, 50}, 9000},
        LadderCase{"FitsAt50", false, {{75, bare + 1}, {65, bare + 1}, {50, bare}}, {75, 65, 50}, bare},
        LadderCase{"EncoderGivesNothingAt75", true, {{75, std::nullopt}, {65, 2000}}, {75, 65}, 2000},
        LadderCase{"FitsNowhere",
                   true,
                   {{75, 600000}, {65, 600000}, {50, withHeader + 1}},
                   {75, 65, 50},
                   std::nullopt},
        LadderCase{"EncoderGivesNothing",
                   false,
                   {{75, std::nullopt}, {65, std::nullopt}, {50, std::nullopt}},
                   {75, 65, 50},
                   std::nullopt}),
    [](const auto& named) { return std::string(named.param.name); });

// --- Stopping and failing --------------------------------------------------------------------

TEST_F(ScreenCaptureTest, NothingIsDeliveredAfterStop) {
    auto capture = running(imageSettings(false));
    backend().deliver(picture(1), CaptureStatus::complete);
    queue().drain();  // the picture is encoded; its delivery waits for the main thread
    capture->stop();
    queues.settle();
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(backend().stops, 1);

    deliver(picture(2));
    EXPECT_EQ(jpeg.calls.size(), 1u) << "late pictures are ignored";
    capture->stop();
    queues.settle();
    EXPECT_EQ(backend().stops, 1) << "stopping again changes nothing";
    EXPECT_EQ(failures, 0);
}

TEST_F(ScreenCaptureTest, FailureIsReportedOnceOnTheMainThread) {
    auto capture = running(imageSettings(true));
    backend().stopBySystem();
    backend().stopBySystem();
    queue().drain();
    capture->fail();
    EXPECT_EQ(failures, 0) << "not before the main thread runs";
    loop.runPending();
    EXPECT_EQ(failures, 1);
    queues.settle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(backend().stops, 1);
}

TEST_F(ScreenCaptureTest, AStopByTheSystemAfterTheOwnersStopIsNoFailure) {
    auto capture = running(imageSettings(true));
    capture->stop();
    backend().stopBySystem();
    queues.settle();
    EXPECT_EQ(failures, 0);
}

// --- Video mode ------------------------------------------------------------------------------

class ScreenCaptureVideoTest : public ScreenCaptureTest {
protected:
    double interval = 1.0 / 15;

    std::shared_ptr<ScreenCapture> runningVideo() { return running(videoSettings()); }

    // The first byte of each picture submitted to the encoder so far.
    std::vector<int> submitted() {
        std::vector<int> tags;
        for (const auto& submission : session().submissions) tags.push_back(submission.picture->bytes[0]);
        return tags;
    }
    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) {
            loop.advance(interval);
            queues.settle();
        }
    }
};

TEST_F(ScreenCaptureVideoTest, EncodesTheNewestPictureOnEveryTickWhileCreditsLast) {
    auto capture = runningVideo();
    deliver(picture(1));
    EXPECT_EQ(submitted(), (std::vector<int>{1})) << "a new picture is encoded at once";
    EXPECT_TRUE(session().submissions[0].forceKeyFrame);

    deliver(picture(2));
    EXPECT_EQ(submitted(), (std::vector<int>{1})) << "sooner than the interval: it waits";
    tick();
    EXPECT_EQ(submitted(), (std::vector<int>{1, 2}));
    tick(2);
    EXPECT_EQ(submitted(), (std::vector<int>{1, 2, 2, 2})) << "the newest picture again on each tick";
    tick(4);
    EXPECT_EQ(session().submissions.size(), 6u) << "six credits, six encodes";

    capture->releaseFrame(2);
    tick(3);
    EXPECT_EQ(session().submissions.size(), 8u);
}

TEST_F(ScreenCaptureVideoTest, IdleReportsLeaveTheLatestPictureAlone) {
    auto capture = runningVideo();
    deliver(picture(9), CaptureStatus::idle);
    tick(2);
    EXPECT_TRUE(session().submissions.empty()) << "nothing to encode before a complete picture";

    deliver(picture(1));
    deliver(picture(2), CaptureStatus::idle);
    tick(2);
    EXPECT_EQ(submitted(), (std::vector<int>{1, 1, 1}));
}

TEST_F(ScreenCaptureVideoTest, TheTimerComesAWholeIntervalAfterEachEncode) {
    auto capture = runningVideo();  // the timer's first tick would be at 1/15 s
    loop.advance(0.05);
    deliver(picture(1));
    loop.advance(0.15);
    queues.settle();
    std::vector<double> times;
    for (const auto& submission : session().submissions) times.push_back(submission.presentationTime);
    // Ticks at 1/15 and 2/15 s would give 0.05 and 0.133; rescheduled, they follow the encode.
    ASSERT_EQ(times.size(), 3u);
    EXPECT_NEAR(times[0], 0.05, 1e-9);
    EXPECT_NEAR(times[1], 0.05 + interval, 2e-6);
    EXPECT_NEAR(times[2], 0.05 + 2 * interval, 4e-6);
}

TEST_F(ScreenCaptureVideoTest, ASlowEncodeDoesNotStretchTheInterval) {
    auto capture = runningVideo();
    // Each encode takes 20 ms, as a synchronous encoder's does.
    session().onEncode = [this](std::size_t) { loop.advance(0.02); };
    deliver(picture(1));
    loop.advance(0.15);
    queues.settle();
    std::vector<double> times;
    for (const auto& submission : session().submissions) times.push_back(submission.presentationTime);
    ASSERT_GE(times.size(), 3u);
    EXPECT_NEAR(times[1] - times[0], interval, 2e-6);
    EXPECT_NEAR(times[2] - times[1], interval, 2e-6);
}

TEST_F(ScreenCaptureVideoTest, DeliversTheConfigurationWithTheFirstFrameOnTheMainThread) {
    auto capture = runningVideo();
    deliver(picture(1));
    tick();
    session().respond(0, CompressionStatus::ok, 0, test::samples::key());
    queue().drain();
    EXPECT_TRUE(frames.empty()) << "not before the main thread runs";
    loop.runPending();
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0].width, 64);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], test::samples::idrUnit);
    EXPECT_EQ(keyFrames[0], true);

    session().respond(1, CompressionStatus::ok, 0, test::samples::delta());
    queues.settle();
    EXPECT_EQ(configurations.size(), 1u) << "the configuration comes once";
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(keyFrames[1], false);
}

TEST_F(ScreenCaptureVideoTest, NothingIsDeliveredAfterStop) {
    auto capture = runningVideo();
    deliver(picture(1));
    tick();
    session().respond(0, CompressionStatus::ok, 0, test::samples::key());
    queue().drain();  // the frame waits for the main thread
    capture->stop();
    queues.settle();
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(configurations.empty());
    EXPECT_EQ(session().invalidations, 1) << "the encoder is stopped";
    EXPECT_EQ(loop.activeTimers(), 0u) << "the video timer is cancelled";

    session().respond(1, CompressionStatus::ok, 0, test::samples::delta());
    deliver(picture(2));
    tick(3);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(session().submissions.size(), 2u);
}

TEST_F(ScreenCaptureVideoTest, AnEncoderFailureFailsTheCaptureOnce) {
    auto capture = runningVideo();
    deliver(picture(1));
    tick();
    session().respond(0, CompressionStatus::ok, CompressionInfo::frameDropped, test::samples::key());
    queues.settle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(backend().stops, 1);
    EXPECT_EQ(loop.activeTimers(), 0u);
    tick(3);
    EXPECT_EQ(session().submissions.size(), 2u) << "nothing is encoded after the failure";
    session().respond(1, CompressionStatus::ok, CompressionInfo::frameDropped, test::samples::delta());
    queues.settle();
    EXPECT_EQ(failures, 1);
}

TEST_F(ScreenCaptureVideoTest, TheFactoryMakesScreenCaptures) {
    ScreenCaptureFactory factory(CaptureEnvironment{loop, queues, backends, jpeg, sessions});
    auto capture = factory.makeCapture(videoSettings(), {});
    ASSERT_NE(std::dynamic_pointer_cast<ScreenCapture>(capture), nullptr);
    capture->start([this](bool ok) { started = ok; });
    queues.settle();
    EXPECT_EQ(started, true);
    capture->stop();
    queues.settle();
    EXPECT_EQ(backend().stops, 1);
}

}  // namespace
}  // namespace rh
