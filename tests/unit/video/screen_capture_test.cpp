/*
 * Runs a ScreenCapture against fakes of the display backend, the JPEG encoder, the H.264 session
 * and the main loop, so that its pacing, credits, start, teardown and failures can be checked in
 * virtual time. A test makes a capture, starts it, shows pictures on the fake screen and moves the
 * clock; what happened is then read from the backend's takes, the encoder's calls and the frames
 * the sink collected. The capture's work runs on one task queue, and its start result and failures
 * arrive on the main thread. Draining the queue alone, or settling everything, therefore lets a
 * test look between the two. Credits come back when a test releases them, so a test that shows
 * many pictures has to release or expect the capture to stand still.
 */
#include "video/screen_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "texts/host_error.h"
#include "tests/support/callback_sink.h"
#include "tests/support/fake_capture_backend.h"
#include "tests/support/fake_compression_session.h"
#include "tests/support/virtual_main_loop.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

// The fixture finds the capture's queue in the factory by this name, so it has to be the one the
// capture asks for. The start test checks that the backend was handed this very queue and that no
// second one exists.
constexpr const char* captureQueue = "com.velmorasolen.remote.host.capture";

// A small picture whose first byte tells it apart from the others.
std::shared_ptr<const PixelBuffer> picture(std::uint8_t tag) {
    // A row is 4 pixels of 4 bytes, 16 in all, and two rows make the 32 bytes. All of them hold
    // the tag, so the first byte read back from a JPEG call or a submission tells which picture
    // was taken.
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = 4;
    buffer->height = 2;
    buffer->stride = 16;
    buffer->bytes.assign(32, tag);
    return buffer;
}

// With one credit a second picture cannot go out until the first is released, whether or not
// `frameAck` is set. `frameAck` decides how large the picture may be: with it, room for a header
// is kept free within the packet.
CaptureSettings imageSettings(bool frameAck) {
    CaptureSettings settings;
    settings.frameAck = frameAck;
    settings.video = false;
    settings.creditLimit = 1;
    return settings;
}

// The values come from the program's own captureSettings() instead of being set by hand, so the
// interval of 1/15 s and the six credits the video tests count on are those the program would use.
CaptureSettings videoSettings(StreamQuality quality = StreamQuality::hd) {
    return captureSettings(true, true, quality, true);
}

// The fixture owns the fakes and records what the capture tells its owner. The callbacks hold
// `this`, so no capture may still have work to do once the fixture is gone; TearDown() sees to
// that.
class ScreenCaptureTest : public ::testing::Test {
protected:
    // Builds a capture without starting it, for tests that stop it first or arrange a failure. The
    // sink is then shared by the fixture and the capture, which is why a later use count of 1
    // shows that the capture has let go of it.
    std::shared_ptr<ScreenCapture> make(const CaptureSettings& settings) {
        sink = std::make_shared<test::CallbackSink>();
        sink->onConfiguration = [this](const VideoConfiguration& configuration) {
            configurations.push_back(configuration);
        };
        sink->onFrame = [this](CapturedFrame frame) {
            // The buffer starts with `headroom` bytes kept for a packet header, and the payload
            // follows. Only the payload is stored, so sizes and contents compare directly with
            // what the encoder produced; the headroom is recorded beside it.
            frames.emplace_back(frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.headroom), frame.bytes.end());
            headrooms.push_back(frame.headroom);
            keyFrames.push_back(frame.keyFrame);
        };
        CaptureCallbacks callbacks;
        callbacks.sink = sink;
        callbacks.failure = [this] { ++failures; };
        return std::make_shared<ScreenCapture>(CaptureEnvironment{loop, queues, backends, jpeg, sessions},
                                               settings, std::move(callbacks));
    }

    // The backend stamps its takes with the loop's virtual time, so `takenAt` can be compared with
    // the moments a test advances to. A test that replaces the backend has to set the clock again.
    ScreenCaptureTest() { backends.backend->clock = &loop; }
    // A capture the test let go of is torn down on its queue: that teardown runs here, while
    // everything it refers to is alive, as the program's queue runs it.
    void TearDown() override { queues.settle(); }

    // Starts `capture` and lets the start run to its end.
    void start(ScreenCapture& capture) {
        capture.start([this](bool ok) { started = ok; });
        // The result is reported on the main thread, so draining the capture queue would not be
        // enough here: settling runs both sides, and `started` is filled in when this returns.
        queues.settle();
    }

    // Makes and starts a capture, which must succeed.
    std::shared_ptr<ScreenCapture> running(const CaptureSettings& settings) {
        auto capture = make(settings);
        start(*capture);
        // ASSERT_EQ returns without a value and so cannot be used in a function that returns the
        // capture. After a failed start the test goes on and its own checks fail too.
        EXPECT_EQ(started, true);
        return capture;
    }

    // Gives credits back, as the owner's sink does on the capture queue.
    void release(Capture& capture, std::size_t count) {
        // The credits arrive when the queue next runs, so a test has to settle, show or advance
        // before it sees the effect. The task holds its own reference to the sink until then, so
        // use counts have to be read before a release is posted.
        capture.post([sink = sink, count] { sink->sequence->releaseFrame(count); });
    }

    // These look the fake up at the time of the call, so they follow a backend or session state
    // that a test has put in place of the first one.
    test::FakeCaptureBackend& backend() { return *backends.backend; }
    test::LoopTaskQueue& queue() { return queues.queue(captureQueue); }
    test::FakeSessionState& session() { return *sessions.state; }

    // Shows `picture` on the screen and lets the capture react.
    void show(std::shared_ptr<const PixelBuffer> shown) {
        // Settling runs the work that is due without moving the clock, so a change is handled at
        // the moment it is shown. Tests that need to stop between the report and its handling call
        // the backend's show() themselves.
        backend().show(std::move(shown));
        queues.settle();
    }

    // The loop comes first because the queue factory is built on it; members are destroyed in
    // reverse order, so it also outlives the queues.
    test::VirtualMainLoop loop;
    test::LoopTaskQueueFactory queues{loop};
    test::FakeCaptureBackendFactory backends;
    test::FakeJpegEncoder jpeg;
    test::FakeCompressionSessionFactory sessions;

    std::shared_ptr<test::CallbackSink> sink;
    // Empty means that the start callback has not run, which differs from a reported failure
    // (false). The cancel tests depend on this difference.
    std::optional<bool> started;
    std::vector<VideoConfiguration> configurations;
    std::vector<std::vector<std::uint8_t>> frames;
    // `headrooms` and `keyFrames` run parallel to `frames`: entry i of each belongs to the same
    // frame. A key frame entry is empty for JPEG pictures and true or false for video.
    std::vector<std::size_t> headrooms;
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

// Image modes keep to 1/8 s whatever the quality and open no encoder session, whereas in video the
// quality decides the interval too. The session has to be created with the very size the backend
// captures at.
TEST_P(ScreenCaptureStartTest, StartsTheBackendWithTheQualitysSizeAndInterval) {
    const StartCase& c = GetParam();
    backend().display = c.display;
    CaptureSettings settings = c.video ? videoSettings(c.quality) : imageSettings(true);
    // imageSettings() takes no quality, so it is set here for the image cases; for video this
    // repeats the value already given.
    settings.quality = c.quality;
    settings.showsCursor = false;
    auto capture = running(settings);

    EXPECT_EQ(queues.queues.size(), 1u) << "one queue: one thread per pairing";
    EXPECT_EQ(backend().starts, 1);
    EXPECT_EQ(backend().options.width, c.width);
    EXPECT_EQ(backend().options.height, c.height);
    EXPECT_DOUBLE_EQ(backend().options.minimumInterval, c.interval);
    EXPECT_FALSE(backend().options.showsCursor);
    EXPECT_EQ(backend().queue.get(), &queue()) << "pictures arrive on the capture queue";
    EXPECT_EQ(session().creates, c.video ? 1 : 0);
    if (c.video) {
        EXPECT_EQ(session().width, c.width);
        EXPECT_EQ(session().height, c.height);
    }
    EXPECT_EQ(loop.activeTimers(), 0u) << "nothing ticks while the screen is still";
}

// A 3840 x 2160 display is halved for hd and divided by three for smooth. 1512 x 982 brought to a
// width of 1280 gives a height of 982 * 1280 / 1512 = 831.3, and the expected 830 is the even
// number below it.
INSTANTIATE_TEST_SUITE_P(
    Modes, ScreenCaptureStartTest,
    ::testing::Values(
        StartCase{"ImageHd", false, StreamQuality::hd, {3840, 2160}, 1920, 1080, 1.0 / 8},
        StartCase{"ImageSmooth", false, StreamQuality::smooth, {3840, 2160}, 1280, 720, 1.0 / 8},
        StartCase{"VideoHd", true, StreamQuality::hd, {3840, 2160}, 1920, 1080, 1.0 / 15},
        StartCase{"VideoSmooth", true, StreamQuality::smooth, {1512, 982}, 1280, 830, 1.0 / 20}),
    [](const auto& named) { return std::string(named.param.name); });

// drain() runs the capture queue alone, so the start has already failed when `started` is first
// checked, and the report is still waiting for the main thread. runPending() then delivers it.
TEST_F(ScreenCaptureTest, StartReportsFailuresOnTheMainThread) {
    backends.connectError = "cannot open X display :9";
    auto capture = make(imageSettings(true));
    capture->start([this](bool ok) { started = ok; });
    queue().drain();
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

// startCapturing() is called directly because it throws the reason, while the callback of start()
// carries no more than a bool. The stop() that follows finds a capture that never came up, and has
// to leave no timer and report no failure.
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

// The first three cases break the connection, the display lookup or the backend's start, and image
// mode is enough for them. The two refusals by the encoder need video, since an image capture
// creates no session.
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
            [](auto&, auto& sessions) { sessions.state->refusal = CompressionSessionFactory::Refusal::unavailable; },
            std::string("无法启动系统 H.264 编码器。")},
        FailedStartCase{"EncoderSettingsRefused", true,
                        [](auto&, auto& sessions) {
                            sessions.state->refusal = CompressionSessionFactory::Refusal::unsupportedSettings;
                        },
                        std::string("系统不支持实时 H.264 编码设置。")}),
    [](const auto& named) { return std::string(named.param.name); });

// stop() at each point of the start: the start runs to its end on the queue, its teardown
// follows it there, and the owner hears nothing more.
enum class StopPoint { beforeStart, whileConnecting, whileBackendStarts };

struct CancelCase {
    const char* name;
    bool video;
    StopPoint when;
};

class ScreenCaptureCancelTest : public ScreenCaptureTest, public ::testing::WithParamInterface<CancelCase> {};

// The hooks call stop() from inside the running start, which is not cut short: even a stop while
// connecting leaves one backend start, matched by one stop in the teardown. A stop before the
// start keeps the backend from being started at all.
TEST_P(ScreenCaptureCancelTest, LeavesNothingRunningAndReportsNothing) {
    const CancelCase& c = GetParam();
    auto capture = make(c.video ? videoSettings() : imageSettings(true));
    if (c.when == StopPoint::beforeStart) capture->stop();
    if (c.when == StopPoint::whileConnecting) backends.onMake = [&] { capture->stop(); };
    if (c.when == StopPoint::whileBackendStarts) backend().onStart = [&] { capture->stop(); };

    capture->start([this](bool ok) { started = ok; });
    queues.settle();
    // The backend has a queue to report to only if it was started; after a stop before the start
    // there is none, and showing a picture would test nothing.
    if (backend().queue) show(picture(1));  // a change the backend reported before it stopped
    EXPECT_FALSE(started.has_value()) << "nothing is reported after stop()";
    const bool reached = c.when != StopPoint::beforeStart;
    EXPECT_EQ(backend().starts, reached ? 1 : 0);
    EXPECT_EQ(backend().stops, backend().starts) << "a started backend is stopped";
    EXPECT_EQ(loop.activeTimers(), 0u) << "no video timer survives";
    if (c.video) {
        // Compared with the number of creates instead of 1, because a capture stopped before its
        // start has no session to close.
        EXPECT_EQ(session().closes, session().creates) << "the encoder goes with the teardown";
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(frames.empty());
    // A stop is final: a later attempt to start the same capture throws instead of bringing it up
    // again.
    EXPECT_THROW(capture->startCapturing(), CaptureCancelled);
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

// The owner stops the capture while the queue takes or encodes a picture: that work ends first,
// on the things it uses, then the teardown runs; the owner hears nothing.
TEST_F(ScreenCaptureTest, AStopWhileAPictureIsTakenOrEncodedTearsDownAfterIt) {
    enum class During { take, jpegEncode, encode };
    const struct {
        const char* name;
        bool video;
        During during;
    } cases[] = {{"image take", false, During::take},
                 {"JPEG encode", false, During::jpegEncode},
                 {"video take", true, During::take},
                 {"video encode", true, During::encode}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh backend and session state, because the checks below compare their
        // counters with 0 and 1. They have to be in place before the capture starts. The JPEG fake
        // is kept, so its calls are cleared by hand; `failures` is not reset, as it has to stay 0
        // through all the cases.
        backends.backend = std::make_shared<test::FakeCaptureBackend>();
        backends.backend->clock = &loop;
        sessions.state = std::make_shared<test::FakeSessionState>();
        jpeg.calls.clear();
        frames.clear();
        auto capture = running(c.video ? videoSettings() : imageSettings(true));
        // Filled right after stop() returns, while the take or the encode is still on the call
        // stack. Zeros there show that stop() left the teardown to the queue; empty values would
        // show that the hook never ran, which the ASSERT below catches.
        std::optional<int> stopsMeanwhile, closesMeanwhile;
        const auto stopNow = [&] {
            capture->stop();
            stopsMeanwhile = backend().stops;
            closesMeanwhile = session().closes;
        };
        if (c.during == During::take) backend().onTake = stopNow;
        if (c.during == During::jpegEncode) jpeg.onEncode = stopNow;
        if (c.during == During::encode) session().onEncode = [&](std::size_t) { stopNow(); };
        show(picture(1));

        ASSERT_TRUE(stopsMeanwhile);
        EXPECT_EQ(*stopsMeanwhile, 0) << "the backend is not stopped under the running take";
        EXPECT_EQ(*closesMeanwhile, 0) << "nor the encoder under its encode";
        EXPECT_EQ(backend().stops, 1) << "the teardown followed";
        if (c.video) {
            EXPECT_EQ(session().closes, 1);
        }
        EXPECT_EQ(frames.size(), 1u) << "the frame made meanwhile reaches the sink, which the teardown lets go";
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(loop.activeTimers(), 0u);
        // The hooks refer to this iteration's local variables, and the JPEG fake lives on into the
        // next case, so they are removed before those variables go out of scope.
        backend().onTake = nullptr;
        jpeg.onEncode = nullptr;
        session().onEncode = nullptr;
    }
}

// --- Image modes -----------------------------------------------------------------------------

TEST_F(ScreenCaptureTest, ImageModeTakesAPictureOnlyWhenACreditIsFree) {
    auto capture = running(imageSettings(true));
    show(picture(1));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(keyFrames[0], std::nullopt) << "pictures carry no key frame flag";

    // A whole second is far more than the 1/8 s between pictures, so after it the missing credit
    // is the one thing that can hold the next picture back.
    loop.advance(1);
    show(picture(2));
    show(picture(3));
    EXPECT_EQ(backend().takes(), 1u) << "no credit: no picture is taken";
    EXPECT_EQ(jpeg.calls.size(), 1u);

    release(*capture, 1);
    queues.settle();
    ASSERT_EQ(frames.size(), 2u) << "the waiting change goes out with the credit";
    ASSERT_EQ(jpeg.calls.size(), 2u);
    EXPECT_EQ(jpeg.calls[1].firstByte, 3) << "taken then: the screen as it is now";
}

// Picture 1 is taken at 0 and its credit comes back at once, which leaves the interval as the only
// limit. The change at 0.05 s waits for the remaining 0.075 s and is taken at 0.125 s.
TEST_F(ScreenCaptureTest, ImageModeTakesPicturesAnEighthOfASecondApart) {
    auto capture = running(imageSettings(false));
    show(picture(1));
    release(*capture, 1);
    loop.advance(0.05);
    show(picture(2));
    EXPECT_EQ(backend().takes(), 1u);
    loop.advance(0.075);
    queues.settle();
    ASSERT_EQ(backend().takenAt.size(), 2u);
    EXPECT_NEAR(backend().takenAt[1], 0.125, 1e-6);
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(ScreenCaptureTest, ImageModeFollowsTheAdaptedQualityAndInterval) {
    auto capture = running(imageSettings(false));
    // The target is an interval of 0.25 s and JPEG quality 65. At 65 the picture has 600000 bytes,
    // more than the 524288 allowed, so 50 is tried and its 9000 bytes go out. Quality 75 is not
    // tried, since the ladder starts at the adapted value.
    capture->post([this] { sink->sequence->adapt({0, 0.25, 65}); });
    jpeg.sizes = {{65, 600000}, {50, 9000}};
    show(picture(1));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 9000u);
    release(*capture, 1);
    // The second change comes at 0.125 s, when the ordinary interval would already allow a
    // picture. It is held until 0.25 s, which shows that the adapted interval has replaced the
    // ordinary one.
    loop.advance(0.125);
    show(picture(2));
    EXPECT_EQ(backend().takes(), 1u) << "the longer interval holds";
    loop.advance(0.125);
    queues.settle();
    ASSERT_EQ(frames.size(), 2u);
    std::vector<int> tried;
    for (const auto& call : jpeg.calls) tried.push_back(call.quality);
    EXPECT_EQ(tried, (std::vector<int>{65, 50, 65, 50}))
        << "the adapted quality first, then the coarser ones";
}

TEST_F(ScreenCaptureTest, ImageModeDeliversToTheSinkOnTheCaptureQueue) {
    auto capture = running(imageSettings(false));
    backend().show(picture(1));
    queue().drain();
    EXPECT_EQ(frames.size(), 1u) << "without the main thread";
    EXPECT_EQ(headrooms[0], 0u) << "a bare picture needs no header";
}

// The backend is asked for a picture and has nothing new to give. That costs neither the single
// credit nor the interval: picture 2 goes out at the same virtual time, without a release.
TEST_F(ScreenCaptureTest, AChangeThatLeftThePictureAsItWasSendsNothing) {
    auto capture = running(imageSettings(true));
    backend().reportChange();
    queues.settle();
    EXPECT_EQ(backend().takes(), 1u);
    EXPECT_TRUE(jpeg.calls.empty());
    EXPECT_TRUE(frames.empty());
    show(picture(2));
    EXPECT_EQ(frames.size(), 1u) << "the credit was not spent on it";
}

// `sizes` gives the bytes the fake encoder produces at each quality, or nothing where it fails to
// encode. `tried` is the exact order of attempts, so a needless extra one fails the test as well.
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
    show(picture(1));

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
        // With a credit given back, a lack of credits cannot be what keeps the second picture from
        // being taken.
        release(*capture, 1);
        show(picture(2));
        EXPECT_EQ(jpeg.calls.size(), c.tried.size()) << "and takes no picture after";
    }
}

// The two limits differ by the 8 bytes the header takes: 524288 - 8 = 524280. The same picture may
// therefore fit bare and be too large for a packet.
constexpr std::size_t withHeader = 524280;  // the most an image packet's picture may be
constexpr std::size_t bare = 524288;        // the most a bare picture may be

// The sizes sit exactly on a limit or one byte above it, so an off-by-one in the comparison shows.
// HeaderNeedsRoom has 524288 bytes at 75 and at 65, which would go out bare but not with a header,
// so the ladder goes down to 50. An encoder that gives nothing counts as a picture that does not
// fit: the next quality is tried, and the capture fails only after the last.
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

TEST_F(ScreenCaptureTest, NothingIsDeliveredAfterTheTeardownAndTheSinkGoesThere) {
    auto capture = running(imageSettings(false));
    // The change is reported but not yet handled when stop() is called. The queue keeps the order,
    // so the picture is still taken and delivered before the teardown, which is why one frame is
    // expected.
    backend().show(picture(1));
    capture->stop();
    EXPECT_EQ(sink.use_count(), 2) << "the sink waits for the teardown on the queue";
    queues.settle();
    EXPECT_EQ(frames.size(), 1u) << "the change reported before the stop";
    EXPECT_EQ(sink.use_count(), 1) << "let go of in the teardown";
    EXPECT_EQ(backend().stops, 1);

    release(*capture, 1);
    show(picture(2));
    EXPECT_EQ(backend().takes(), 1u) << "late changes are ignored";
    EXPECT_EQ(jpeg.calls.size(), 1u);
    capture->stop();
    queues.settle();
    EXPECT_EQ(backend().stops, 1) << "stopping again changes nothing";
    EXPECT_EQ(failures, 0);
}

// Two reasons to fail come together: the system ends the capture, and the take for the change
// queued behind it would be refused. The owner may hear of one failure only, and the backend is
// stopped once.
TEST_F(ScreenCaptureTest, FailureIsReportedOnceOnTheMainThread) {
    auto capture = running(imageSettings(true));
    backend().stopBySystem();
    backend().refuseTakes = true;
    backend().show(picture(1));
    queue().drain();
    EXPECT_EQ(failures, 0) << "not before the main thread runs";
    loop.runPending();
    EXPECT_EQ(failures, 1);
    queues.settle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(backend().stops, 1);
}

TEST_F(ScreenCaptureTest, ARefusedTakeFailsTheCapture) {
    auto capture = running(imageSettings(true));
    backend().refuseTakes = true;
    show(picture(1));
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(backend().stops, 1);
    EXPECT_TRUE(frames.empty());
}

// The order matters here: the owner's stop comes first, and the system's report follows before the
// teardown has run. The owner has already finished with the capture, so nothing is reported.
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
    // The pacing of the hd quality that videoSettings() uses by default; the expected times below
    // are computed from it.
    double interval = 1.0 / 15;

    std::shared_ptr<ScreenCapture> runningVideo() { return running(videoSettings()); }

    // The first byte of each picture submitted to the encoder so far.
    std::vector<int> submitted() {
        // The tags are kept as int so that a failed comparison prints numbers instead of
        // characters.
        std::vector<int> tags;
        for (const auto& submission : session().submissions) tags.push_back(submission.picture.pixels()[0]);
        return tags;
    }
    std::vector<double> submittedAt() {
        std::vector<double> times;
        for (const auto& submission : session().submissions) times.push_back(submission.presentationTime);
        return times;
    }
    void advance(double seconds) {
        // A timer that comes due while the clock moves may leave work on the queue, so the queue
        // has to run before the results are read.
        loop.advance(seconds);
        queues.settle();
    }
};

TEST_F(ScreenCaptureVideoTest, EncodesAPictureTakenForItAndNothingWhileTheScreenIsStill) {
    auto capture = runningVideo();
    show(picture(1));
    EXPECT_EQ(submitted(), (std::vector<int>{1})) << "a change is encoded at once";
    EXPECT_TRUE(session().submissions[0].forceKeyFrame);

    advance(2);
    EXPECT_EQ(backend().takes(), 1u) << "a still screen is not even looked at";
    EXPECT_EQ(session().submissions.size(), 1u);
    EXPECT_EQ(loop.activeTimers(), 0u);

    show(picture(2));
    EXPECT_EQ(submitted(), (std::vector<int>{1, 2}));
    // These times are compared exactly because no timer is involved: both changes come after the
    // interval has passed and are taken at the moment they are shown. Tests in which a picture
    // waits allow for the rounding of the wait.
    EXPECT_EQ(backend().takenAt, (std::vector<double>{0, 2}));
    EXPECT_EQ(submittedAt(), (std::vector<double>{0, 2})) << "each picture is taken when it is encoded";
}

// Picture 1 is taken at 0.5 s. The changes at 0.52 and 0.54 s both fall within the interval, which
// ends at 0.5 + 1/15 = 0.567 s. One take then serves both and sees picture 3, so picture 2 is
// never encoded.
TEST_F(ScreenCaptureVideoTest, AChangeWithinTheIntervalIsTakenWhenTheIntervalEnds) {
    auto capture = runningVideo();
    advance(0.5);
    show(picture(1));
    advance(0.02);
    show(picture(2));
    advance(0.02);
    show(picture(3));
    EXPECT_EQ(backend().takes(), 1u) << "sooner than the interval: it waits";

    advance(interval - 0.04);
    EXPECT_EQ(submitted(), (std::vector<int>{1, 3})) << "the screen as it is when the interval ends";
    ASSERT_EQ(backend().takenAt.size(), 2u);
    EXPECT_NEAR(backend().takenAt[1], 0.5 + interval, 2e-6);
    EXPECT_DOUBLE_EQ(submittedAt()[1], backend().takenAt[1]);
    advance(1);
    EXPECT_EQ(session().submissions.size(), 2u);
}

// The interval counts from the start of an encode. Picture 1 is submitted at 0 and its encode ends
// at 0.02 s; the change at 0.03 s then goes out at 0.067 s. Counted from the end of the encode it
// would be 0.087 s.
TEST_F(ScreenCaptureVideoTest, ASlowEncodeDoesNotStretchTheInterval) {
    auto capture = runningVideo();
    // Each encode takes 20 ms, as a synchronous encoder's does.
    session().onEncode = [this](std::size_t) { loop.advance(0.02); };
    show(picture(1));
    advance(0.01);
    show(picture(2));
    advance(0.1);
    const auto times = submittedAt();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_NEAR(times[1] - times[0], interval, 2e-6);
}

TEST_F(ScreenCaptureVideoTest, ALateTimerDoesNotPushTheFollowingEncodesLater) {
    // The screen changes at the pacing rate, each change just before the interval ends, and the
    // queue's timers wake up 0.3 ms late: every encode keeps to the interval's rhythm, instead of
    // each one coming that much later than the one before.
    auto capture = runningVideo();
    queue().lateBy = 0.0003;
    show(picture(1));
    constexpr int changes = 40;
    for (int k = 1; k <= changes; ++k) {
        // Advancing to an absolute time, k intervals less 1 ms, keeps the moments of the changes
        // independent of how far the late timers have moved the clock.
        advance(k * interval - 0.001 - loop.uptime());
        release(*capture, 1);  // acknowledged meanwhile
        show(picture(static_cast<std::uint8_t>(k + 1)));
    }
    // Every take is expected at its slot plus the same 0.3 ms. If each wait counted from the late
    // take before it, the delay would add up to 40 * 0.3 = 12 ms at the last encode, far beyond
    // the tolerance of 40 microseconds there.
    advance(interval);
    const auto& taken = backend().takenAt;
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(changes + 1));
    // Within a microsecond an encode: the waits are rounded up to whole microseconds.
    for (int k = 1; k <= changes; ++k) EXPECT_NEAR(taken[k], k * interval + 0.0003, k * 1e-6) << "encode " << k;
}

// The screen changes at the pacing rate, each change 30 ms before the slot that may take it, so
// every picture would wait 30 ms, change after change. After three such waits one slot is let
// pass; from the next change on each is taken as it comes, still an interval apart. When the
// screen stops instead, the change waiting at the passed slot is taken at its deadline.
struct PhaseCase {
    int changes;        // at k * interval - 0.03 for k = 1..changes, after one at 0
    bool screenGoesOn;  // changes 5 and later come
};

class ScreenCapturePhaseTest : public ScreenCaptureVideoTest,
                               public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(ScreenCapturePhaseTest, AScreenChangingAtThePacingRateIsTakenAsItChanges) {
    const PhaseCase phase = GetParam();
    auto capture = runningVideo();
    show(picture(0));
    for (int k = 1; k <= phase.changes; ++k) {
        // The first change comes at 0.037 s and its slot at 0.067 s, so it waits 30 ms, and the
        // next two do the same. The credit returned in each round keeps the six credits from
        // running out, so the timing alone decides.
        advance(k * interval - 0.03 - loop.uptime());
        show(picture(static_cast<std::uint8_t>(k)));
        release(*capture, 1);  // acknowledged meanwhile
    }
    advance(2 * interval);
    const auto& taken = backend().takenAt;
    for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_GE(taken[i] - taken[i - 1], interval - 1e-9) << i;

    ASSERT_GE(taken.size(), 4u);
    // Within a microsecond an encode: the waits are rounded up to whole microseconds.
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(taken[k], k * interval, k * 1e-6) << "change " << k << " waits";
    // With 30 changes after the first picture, 31 pictures are shown. The passed slot merges
    // changes 4 and 5 into one take, which leaves 30, and from there on change k is found at index
    // k - 1.
    if (phase.screenGoesOn) {
        // Change 4 waits at the passed slot and is taken with change 5, as that comes.
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(phase.changes));
        for (int k = 5; k <= phase.changes; ++k) {
            EXPECT_NEAR(taken[k - 1], k * interval - 0.03, k * 1e-6)
                << "change " << k << " is taken as it comes";
        }
        EXPECT_EQ(submitted().back(), phase.changes);
    } else {
        ASSERT_EQ(taken.size(), 5u);
        // The deadline is 1.25 intervals after the change that waits. Change 4 comes at 4/15 -
        // 0.03 = 0.237 s, so it is taken at 0.237 + 0.083 = 0.32 s, later than the slot at 0.267 s
        // that was let pass.
        EXPECT_NEAR(taken[4], 4 * interval - 0.03 + 1.25 * interval, 4e-6) << "the last change is not lost";
        EXPECT_EQ(submitted(), (std::vector<int>{0, 1, 2, 3, 4}));
    }
}

// Thirty changes run well past the passed slot; four end exactly with the change that is waiting
// at it, which then has to be taken without another change to prompt it.
INSTANTIATE_TEST_SUITE_P(Phases, ScreenCapturePhaseTest,
                         ::testing::Values(PhaseCase{30, true}, PhaseCase{4, false}));

// Three changes come in each interval, so 60 changes span 20 intervals and give 21 takes with the
// one at 0. Changes wait for their slot here as well, but no slot may be let pass as in the phase
// test: every take stays on a multiple of the interval.
TEST_F(ScreenCaptureVideoTest, AScreenChangingFasterThanThePacingLosesNoSlot) {
    auto capture = runningVideo();
    show(picture(0));
    constexpr int changes = 60;
    for (int k = 1; k <= changes; ++k) {
        advance(k * interval / 3 - loop.uptime());
        show(picture(static_cast<std::uint8_t>(k)));
        release(*capture, 1);
    }
    advance(2 * interval);
    const auto& taken = backend().takenAt;
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(changes / 3 + 1));
    // Within a microsecond an encode: the waits are rounded up to whole microseconds.
    for (std::size_t i = 1; i < taken.size(); ++i) {
        EXPECT_NEAR(taken[i], static_cast<double>(i) * interval, static_cast<double>(i) * 1e-6) << i;
    }
}

// Without a release, the changes 7 and 8 find no credit and are only remembered. When two credits
// return, one take serves both changes and shows picture 8; picture 7 is lost on purpose. The
// second credit stays free until picture 9 uses it.
TEST_F(ScreenCaptureVideoTest, AtMostSixFramesAreUnacknowledgedAndEachAcknowledgementLetsOneGo) {
    auto capture = runningVideo();
    for (int i = 1; i <= 8; ++i) {
        show(picture(static_cast<std::uint8_t>(i)));
        advance(interval);
    }
    EXPECT_EQ(submitted(), (std::vector<int>{1, 2, 3, 4, 5, 6})) << "six credits, six encodes";
    EXPECT_EQ(backend().takes(), 6u) << "no picture is taken without a credit";

    release(*capture, 2);
    queues.settle();
    EXPECT_EQ(submitted(), (std::vector<int>{1, 2, 3, 4, 5, 6, 8})) << "the waiting change, as it is now";
    advance(1);
    EXPECT_EQ(session().submissions.size(), 7u) << "the other credit waits for a change";
    show(picture(9));
    EXPECT_EQ(session().submissions.size(), 8u);
}

TEST_F(ScreenCaptureVideoTest, AnAdaptedTargetReachesTheEncoderAndThePacing) {
    auto capture = runningVideo();
    show(picture(1));
    capture->post([this] { sink->sequence->adapt({500000, 0.2, 0}); });
    queues.settle();
    // The interval of 0.2 s reaches the encoder as a frame rate, 1 / 0.2 = 5, beside the bit rate.
    EXPECT_EQ(session().rates, (std::vector<test::FakeSessionState::Rate>{{500000, 5}}));
    // At 0.1 s the ordinary 1/15 s would already have passed, so holding picture 2 until 0.2 s
    // proves that the adapted interval is the one in force.
    advance(0.1);
    show(picture(2));
    EXPECT_EQ(session().submissions.size(), 1u) << "the longer interval holds";
    advance(0.1);
    ASSERT_EQ(session().submissions.size(), 2u);
    EXPECT_NEAR(submittedAt()[1], 0.2, 2e-6);

    // A key frame asked for is the next frame, and only that one.
    capture->post([this] { sink->sequence->requestKeyFrame(); });
    // Steps of 0.25 s are longer than the adapted 0.2 s, so both pictures are encoded as they are
    // shown. Picture 3 is the first after the request and has to be the key frame; picture 4 shows
    // that the request was used up.
    for (std::uint8_t tag : {3, 4}) {
        advance(0.25);
        show(picture(tag));
    }
    ASSERT_EQ(session().submissions.size(), 4u);
    EXPECT_FALSE(session().submissions[1].forceKeyFrame);
    EXPECT_TRUE(session().submissions[2].forceKeyFrame);
    EXPECT_FALSE(session().submissions[3].forceKeyFrame);
}

TEST_F(ScreenCaptureVideoTest, DeliversTheConfigurationWithTheFirstFrameOnTheCaptureQueue) {
    auto capture = runningVideo();
    backend().show(picture(1));
    queue().drain();
    ASSERT_EQ(configurations.size(), 1u) << "without the main thread";
    // The picture is 4 wide and the session was asked for 1920, so 64 can only come from the
    // encoder's answer: the configuration describes the stream that was made, not the settings.
    EXPECT_EQ(configurations[0].width, 64);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], test::samples::idrUnit);
    EXPECT_EQ(headrooms[0], VideoWire::headerSize) << "room for the packet header, in the same buffer";
    EXPECT_EQ(keyFrames[0], true);

    advance(interval);
    show(picture(2));
    EXPECT_EQ(configurations.size(), 1u) << "the configuration comes once";
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(keyFrames[1], false);
}

// Picture 2 waits on a timer and the report of picture 3 is still queued when the stop comes. The
// teardown has to cancel the timer and drop the waiting change, so nothing is encoded at the end
// of the interval, nor when a whole second passes afterwards.
TEST_F(ScreenCaptureVideoTest, NothingIsDeliveredAfterTheTeardown) {
    auto capture = runningVideo();
    show(picture(1));
    advance(interval / 2);
    backend().show(picture(2));  // waits for the interval
    queue().drain();
    EXPECT_EQ(loop.activeTimers(), 1u);
    backend().show(picture(3));
    capture->stop();
    queues.settle();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(configurations.size(), 1u);
    EXPECT_EQ(session().closes, 1) << "the encoder is stopped";
    EXPECT_EQ(loop.activeTimers(), 0u) << "the video timer is cancelled";

    show(picture(4));
    advance(1);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(session().submissions.size(), 1u);
}

TEST_F(ScreenCaptureVideoTest, AnEncoderFailureFailsTheCaptureOnce) {
    auto capture = runningVideo();
    // The first submission is answered with a key frame and later ones with an error, so the
    // capture is known to work before it fails, and the frame delivered until then stays the only
    // one.
    session().answer = [](std::size_t index) -> EncodeResult {
        if (index == 0) return test::samples::key(VideoWire::headerSize);
        return EncodeError{"dropped"};
    };
    show(picture(1));
    advance(interval);
    show(picture(2));
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(backend().stops, 1);
    EXPECT_EQ(session().closes, 1);
    show(picture(3));
    advance(1);
    EXPECT_EQ(loop.activeTimers(), 0u);
    EXPECT_EQ(session().submissions.size(), 2u) << "nothing is encoded after the failure";
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(failures, 1);
}

// --- Refinement of a still picture ----------------------------------------------------------

class ScreenCaptureRefinementTest : public ScreenCaptureVideoTest {
protected:
    // Which submissions were refinements.
    std::vector<bool> refinements() {
        std::vector<bool> flags;
        for (const auto& submission : session().submissions) flags.push_back(submission.refinement);
        return flags;
    }
};

TEST_F(ScreenCaptureRefinementTest, AStillPictureIsRefinedAfterAPauseAtThePacingUntilNothingIsLeft) {
    session().refinementsPerPicture = 3;
    auto capture = runningVideo();
    show(picture(1));
    advance(0.24);
    EXPECT_EQ(session().submissions.size(), 1u) << "a pause first";
    advance(1);
    EXPECT_EQ(submitted(), (std::vector<int>{1, 1, 1, 1})) << "the same picture, taken again";
    EXPECT_EQ(refinements(), (std::vector<bool>{false, true, true, true}));
    const auto at = submittedAt();
    EXPECT_NEAR(at[1], 0.25, 2e-6);
    EXPECT_NEAR(at[2], 0.25 + interval, 4e-6);
    EXPECT_NEAR(at[3], 0.25 + 2 * interval, 6e-6);
    EXPECT_EQ(frames.size(), 4u) << "each an ordinary frame for the controller";
    EXPECT_EQ(keyFrames, (std::vector<std::optional<bool>>{true, false, false, false}));

    advance(5);
    EXPECT_EQ(session().submissions.size(), 4u) << "nothing more once refined";
    EXPECT_EQ(loop.activeTimers(), 0u);
    EXPECT_EQ(backend().takes(), 4u);
}

// The request arrives right after the first refinement at 0.25 s, with two refinements left. The
// next slot, at 0.317 s, goes to an ordinary key frame of the same picture instead of a
// refinement, although nothing on the screen has changed.
TEST_F(ScreenCaptureRefinementTest, AKeyFrameAskedForWhileStillIsTheNextFrameWhole) {
    session().refinementsPerPicture = 3;
    auto capture = runningVideo();
    show(picture(1));
    advance(0.25);
    ASSERT_EQ(refinements(), (std::vector<bool>{false, true}));
    capture->post([this] { sink->sequence->requestKeyFrame(); });
    queues.settle();
    advance(interval);
    ASSERT_EQ(session().submissions.size(), 3u);
    EXPECT_FALSE(session().submissions[2].refinement);
    EXPECT_TRUE(session().submissions[2].forceKeyFrame) << "not left waiting for the next change";
    EXPECT_EQ(submitted(), (std::vector<int>{1, 1, 1}));
}

// Twenty refinements are more than the credits allow: the picture itself takes one and five
// refinements take the rest. By the time a credit returns, the pause and the interval are long
// over, so the seventh frame needs no timer.
TEST_F(ScreenCaptureRefinementTest, EachRefinementTakesACreditAndWaitsForOne) {
    session().refinementsPerPicture = 20;
    auto capture = runningVideo();
    show(picture(1));
    advance(2);
    EXPECT_EQ(session().submissions.size(), 6u) << "six credits, six frames";
    release(*capture, 1);
    queues.settle();
    EXPECT_EQ(session().submissions.size(), 7u) << "a returned credit goes on at once";
    advance(2);
    EXPECT_EQ(session().submissions.size(), 7u);
    EXPECT_EQ(loop.activeTimers(), 0u) << "no timer waits for a credit";
}

// The session has no room before 1 s. The slots lie at 0.25 s plus multiples of 1/15 s, and the
// first one from 1 s on is the twelfth, at 1.05 s. That is less than an interval after 1 s, as the
// check requires. Tries without room do not touch the backend.
TEST_F(ScreenCaptureRefinementTest, RefinementWaitsWhileTheRateLeavesNoRoom) {
    session().refinementsPerPicture = 2;
    session().refinementFits = [](double time) { return time >= 1; };
    auto capture = runningVideo();
    show(picture(1));
    advance(2);
    ASSERT_EQ(refinements(), (std::vector<bool>{false, true, true}));
    const double first = submittedAt()[1];
    EXPECT_GE(first, 1.0);
    EXPECT_LT(first, 1.0 + interval + 1e-3) << "tried again at every slot";
    EXPECT_EQ(backend().takes(), 3u) << "nothing is taken while there is no room";
    EXPECT_EQ(loop.activeTimers(), 0u);
}

// The change is reported at 0.283 s, between two slots. At 0.317 s the backend is asked and has
// nothing new, so nothing is encoded and a new pause begins. The refinement goes on after 0.317 +
// 0.25 = 0.567 s where it had stopped: two of its three steps were left, and no new ordinary frame
// comes in between.
TEST_F(ScreenCaptureRefinementTest, AChangeThatLeftNoTracePausesTheRefinementOnly) {
    session().refinementsPerPicture = 3;
    auto capture = runningVideo();
    show(picture(1));
    advance(0.25 + interval / 2);
    ASSERT_EQ(refinements(), (std::vector<bool>{false, true}));
    backend().reportChange();
    queues.settle();
    advance(interval);
    EXPECT_EQ(session().submissions.size(), 2u) << "the change is looked at, nothing encoded";
    advance(2);
    EXPECT_EQ(refinements(), (std::vector<bool>{false, true, true, true})) << "then the rest, after a pause";
    EXPECT_EQ(submitted(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_GT(submittedAt()[2], 0.25 + interval + 0.25);
    EXPECT_EQ(loop.activeTimers(), 0u);
}

struct CutCase {
    const char* name;
    double changeAt;                  // seconds after the first picture
    std::vector<bool> refinedBefore;  // the first picture's submissions
};

class ScreenCaptureRefinementCutTest : public ScreenCaptureRefinementTest,
                                       public ::testing::WithParamInterface<CutCase> {};

// Ten refinements are more than can happen before either change, so it is the change that ends
// them. `before` is also the index of the new picture's own submission; the entry after it has to
// be its first refinement, a full pause later.
TEST_P(ScreenCaptureRefinementCutTest, AChangeEndsTheRefinementAtOnce) {
    const CutCase& c = GetParam();
    session().refinementsPerPicture = 10;
    auto capture = runningVideo();
    show(picture(1));
    advance(c.changeAt);
    show(picture(2));
    advance(interval);
    const std::size_t before = c.refinedBefore.size();
    ASSERT_EQ(session().submissions.size(), before + 1)
        << "the change is encoded as soon as the pacing lets it";
    EXPECT_EQ(refinements(), [&] {
        auto flags = c.refinedBefore;
        flags.push_back(false);
        return flags;
    }());
    EXPECT_EQ(submitted().back(), 2);
    const double changed = submittedAt().back();
    advance(1);
    ASSERT_GT(session().submissions.size(), before + 1);
    EXPECT_TRUE(session().submissions[before + 1].refinement);
    EXPECT_EQ(submitted()[before + 1], 2);
    EXPECT_NEAR(submittedAt()[before + 1], changed + 0.25, 2e-6) << "the new picture waits its own pause";
}

// At 0.2 s the pause is still running, so only the picture itself was submitted. The second change
// comes at 0.25 + 0.1 = 0.35 s, after the refinements at 0.25 and 0.317 s, and its picture is
// encoded at the next slot, 0.383 s.
INSTANTIATE_TEST_SUITE_P(Cuts, ScreenCaptureRefinementCutTest,
                         ::testing::Values(CutCase{"DuringThePause", 0.2, {false}},
                                           CutCase{"WhileRefining", 0.25 + 1.5 / 15, {false, true, true}}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST_F(ScreenCaptureVideoTest, TheFactoryMakesScreenCaptures) {
    ScreenCaptureFactory factory(CaptureEnvironment{loop, queues, backends, jpeg, sessions});
    // The callbacks are left empty, so there is no sink to deliver to. The test shows no picture
    // for that reason, and checks the start and the stop alone.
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
