/*
 * Runs the X11 capture with its JPEG and x264 encoders against a virtual X server and checks what
 * comes out. The fixture connects a capture to a sink whose callbacks fill one Reports under its
 * lock and wake the waiting test. Tests repaint a window to cause frames and hand credits back to
 * keep them coming. One test leaves out the queues and drives the screen reader and encoder
 * directly, and another compares the process's threads, descriptors and shared memory around many
 * short captures. A capture must be gone and its queues ended before its results count as final.
 */
#include "video/screen_capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/codec/jpeg.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/serial_queue.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/codec/x264_session.h"
#include "tests/support/callback_sink.h"
#include "tests/support/counting_queue_factory.h"
#include "tests/support/fake_task_queue.h"
#include "tests/support/h264_stream.h"
#include "tests/support/moving_content.h"
#include "tests/support/processes.h"
#include "video/frame_wire.h"
#include "video/video_encoder.h"
#include "tests/support/thread_main_loop.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace rh {
namespace {

using namespace std::chrono_literals;


// What the capture reported to the main thread.
struct Reports {
    // Guards every field below, which the callbacks write from other threads while the test reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> frames;
    // Runs parallel to frames: both are appended under one lock, so an index means the same frame
    // in each. A JPEG picture has no value here.
    std::vector<std::optional<bool>> keyFrames;
    std::vector<VideoConfiguration> configurations;
    // Also counts every frame in image mode, where no configuration comes, so it says something
    // only about video.
    std::size_t framesBeforeConfiguration = 0;
    std::optional<bool> started;
    int failures = 0;
    bool onMainThread = false;  // a frame or configuration came through the main thread

    // The condition runs with the lock held, so it must read the fields directly: calling
    // frameCount() in it would lock the same mutex twice. After 20 s the result is whatever the
    // condition then gives.
    template <typename Done>
    bool waitFor(Done done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 20s, [&] { return done(); });
    }
};

class ScreenCapturePipelineTest : public ::testing::Test {
protected:
    ScreenCapturePipelineTest() : backends(xvfb.display()) {}
    ~ScreenCapturePipelineTest() override {
        // The capture goes first because its callbacks write to reports through this. Draining the
        // main loop then runs what was already posted there while the members still exist.
        capture.reset();
        EXPECT_TRUE(queues.allEnded()) << "the capture's queues end with it";
        main.drain();
    }

    void startCapture(const CaptureSettings& settings) {
        sink = std::make_shared<test::CallbackSink>();
        sink->onConfiguration = [this](const VideoConfiguration& configuration) {
            std::lock_guard guard(reports.lock);
            if (main.isMainThread()) reports.onMainThread = true;
            reports.configurations.push_back(configuration);
            reports.changed.notify_all();
        };
        sink->onFrame = [this](CapturedFrame frame) {
            std::lock_guard guard(reports.lock);
            if (main.isMainThread()) reports.onMainThread = true;
            if (reports.configurations.empty()) ++reports.framesBeforeConfiguration;
            // Leaves out the reserved bytes in front, so the tests see the encoded picture or
            // access unit alone.
            reports.frames.emplace_back(frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.headroom),
                                        frame.bytes.end());
            reports.keyFrames.push_back(frame.keyFrame);
            reports.changed.notify_all();
        };
        CaptureCallbacks callbacks;
        callbacks.sink = sink;
        callbacks.failure = [this] {
            std::lock_guard guard(reports.lock);
            ++reports.failures;
            reports.changed.notify_all();
        };
        // The factory ends with this function while the capture lives on. The queues, encoders and
        // main loop it was given are fixture members, and the destructor resets the capture before
        // they go.
        ScreenCaptureFactory factory(CaptureEnvironment{main, queues, backends, jpeg, sessions});
        capture = factory.makeCapture(settings, std::move(callbacks));
        capture->start([this](bool ok) {
            std::lock_guard guard(reports.lock);
            reports.started = ok;
            reports.changed.notify_all();
        });
        // A failed ASSERT leaves only this function, so the calling test would still go on to its
        // own waits.
        ASSERT_TRUE(reports.waitFor([&] { return reports.started.has_value(); }));
        ASSERT_EQ(reports.started, true);
    }

    // Gives credits back on the capture queue, as the owner's sink does.
    void release(std::size_t count) {
        // The task holds its own reference to the sink, so the sink is still there when the queue
        // gets to it.
        capture->post([sink = sink, count] { sink->sequence->releaseFrame(count); });
    }

    std::size_t frameCount() {
        std::lock_guard guard(reports.lock);
        return reports.frames.size();
    }

    // Changes the screen until `count` frames came, for at most 20 s.
    bool changeUntil(std::size_t count) {
        // Repaints again after each 100 ms without enough frames, since one change need not give
        // one frame. The lock is taken only after painting, so frames can be recorded meanwhile.
        // The count is a total since the start, not a number of new frames.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            content.change();
            std::unique_lock guard(reports.lock);
            if (reports.changed.wait_for(guard, 100ms, [&] { return reports.frames.size() >= count; })) return true;
        }
        return false;
    }

    // Declared first, so the server is up before the window and the capture backend are given its
    // display, and is stopped after them.
    test::XvfbServer xvfb{1280, 800};
    test::MovingContent content{xvfb.display()};
    test::ThreadMainLoop main;
    test::CountingQueueFactory queues;
    X11CaptureFactory backends;
    TurboJpegEncoder jpeg;
    X264SessionFactory sessions;
    Reports reports;
    std::shared_ptr<test::CallbackSink> sink;
    std::shared_ptr<Capture> capture;
};

TEST_F(ScreenCapturePipelineTest, ImageModeSendsDecodablePicturesOnePerCredit) {
    CaptureSettings settings;
    settings.frameAck = true;
    settings.video = false;
    // With a single credit the second picture can come only after the release(1) that follows the
    // first, so three rounds show that returned credits are used.
    settings.creditLimit = 1;
    startCapture(settings);

    for (std::size_t wanted = 1; wanted <= 3; ++wanted) {
        content.change();
        ASSERT_TRUE(reports.waitFor([&] { return reports.frames.size() >= wanted; })) << wanted;
        release(1);
    }
    capture->stop();
    ASSERT_TRUE(main.drain());

    std::lock_guard guard(reports.lock);
    EXPECT_FALSE(reports.onMainThread) << "frames never cross the main thread";
    EXPECT_EQ(reports.failures, 0);
    const auto& jpegFile = reports.frames.back();
    EXPECT_EQ(reports.keyFrames.back(), std::nullopt);
    ASSERT_TRUE(FrameWire::packet(jpegFile, 1)) << "a picture an image packet can carry";
    tjhandle decoder = tjInitDecompress();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(decoder, jpegFile.data(), jpegFile.size(), &width, &height, &subsampling,
                                  &colourspace),
              0);
    // Four bytes a pixel and no padding between rows: 1280 * 800 * 4 is 4096000 bytes, with a row
    // length of 5120.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    EXPECT_EQ(tjDecompress2(decoder, jpegFile.data(), jpegFile.size(), pixels.data(), width, width * 4,
                            height, TJPF_BGRX, 0),
              0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    // The pixel at x 300, y 250, inside the painted window: (250 * 1280 + 300) * 4 is byte
    // 1281200. The bytes are blue, green, red, so the colour is 0x3366cc, give or take 8 for JPEG
    // loss.
    const std::uint8_t* centre = pixels.data() + (250 * width + 300) * 4;
    EXPECT_NEAR(centre[0], 0xcc, 8);
    EXPECT_NEAR(centre[1], 0x66, 8);
    EXPECT_NEAR(centre[2], 0x33, 8);
}

TEST_F(ScreenCapturePipelineTest, VideoModeAnnouncesTheStreamAndKeepsGoingWithAcknowledgements) {
    CaptureSettings settings;
    settings.frameAck = true;
    settings.video = true;
    settings.quality = StreamQuality::hd;
    settings.creditLimit = videoWindow;
    settings.minimumInterval = rh::settings(StreamQuality::hd).videoPacingInterval;
    startCapture(settings);

    // Every change is a frame while credits last; acknowledgements let the stream go on.
    ASSERT_TRUE(changeUntil(6));
    // Gives back the credits of the six frames waited for. The next wait is for a total of 12, so
    // it needs frames sent after the first six.
    release(6);
    ASSERT_TRUE(changeUntil(12));

    // Once the capture is gone and its queue ended, the teardown has run: nothing comes after.
    capture->stop();
    capture.reset();
    ASSERT_TRUE(queues.allEnded());
    ASSERT_TRUE(main.drain());
    const std::size_t atStop = frameCount();
    content.change();
    ASSERT_TRUE(main.drain());
    EXPECT_EQ(frameCount(), atStop) << "nothing after the teardown";
    // Only the fixture's own pointer is left, so neither the capture nor a release task still
    // holds the sink.
    EXPECT_EQ(sink.use_count(), 1) << "the sink went with the teardown";

    // Taken only here because frameCount() above locks the same mutex.
    std::lock_guard guard(reports.lock);
    EXPECT_FALSE(reports.onMainThread) << "frames never cross the main thread";
    EXPECT_EQ(reports.failures, 0);
    ASSERT_EQ(reports.configurations.size(), 1u);
    EXPECT_EQ(reports.framesBeforeConfiguration, 0u) << "the configuration comes first";
    EXPECT_EQ(reports.configurations[0].width, 1280);
    EXPECT_EQ(reports.configurations[0].height, 800);
    // A decoder can start only at a key frame, so the first must be one. The loop below then
    // checks each unit's bytes against its own flag.
    EXPECT_EQ(reports.keyFrames[0], true);
    for (std::size_t i = 0; i < reports.frames.size(); ++i) {
        ASSERT_TRUE(reports.keyFrames[i].has_value());
        EXPECT_TRUE(VideoWire::validAVCC(reports.frames[i], *reports.keyFrames[i])) << i;
    }
}

// The capture reads and converts only what changed; the encoded stream still shows the whole
// screen: a window painted over part of it appears where it is, the rest as it was.
TEST_F(ScreenCapturePipelineTest, AChangedPartOfTheScreenReachesTheStreamAndTheRestStaysAsItWas) {
    X11Screen screen(xvfb.display());
    CaptureOptions options;
    options.width = 1280;
    options.height = 800;
    // Without the pointer in the picture, the sampled pixels show only the windows and the root.
    options.showsCursor = false;
    screen.prepare(options);
    std::vector<test::Bytes> units;
    std::optional<VideoConfiguration> configuration;
    VideoEncoder encoder(sessions, 1280, 800, StreamQuality::hd);
    // A failed ASSERT in here returns from the lambda alone; the check for two units further down
    // then stops the test.
    const auto encodeNext = [&](double time) {
        auto taken = screen.capture();
        ASSERT_TRUE(taken);
        ASSERT_EQ(taken->status, CaptureStatus::complete);
        auto encoded = encoder.encode(*taken->picture, time);
        ASSERT_TRUE(encoded) << "the encoder failed";
        // Kept from whichever unit brings one, since an encode may return none.
        if (encoded->configuration) configuration = encoded->configuration;
        const auto unit = encoded->frame.accessUnit();
        units.emplace_back(unit.begin(), unit.end());
    };
    encodeNext(0);
    // The window covers x 900 to 1019 and y 500 to 589, so its middle is the pixel (960, 545)
    // sampled below. It has to exist before the second capture, which then finds this part
    // changed.
    test::MovingContent corner(xvfb.display(), 900, 500, 120, 90, 0x22ee88);
    encodeNext(1);
    ASSERT_TRUE(configuration);
    ASSERT_EQ(units.size(), 2u);

    test::TempDir directory;
    // The configuration and both units are joined into one Annex B stream, because the second
    // picture builds on the first and cannot be decoded alone.
    const auto decoded = test::decodeWithFfmpeg(test::annexB(configuration->description, units), directory.path());
    ASSERT_EQ(decoded.status, 0) << decoded.errors;
    constexpr std::size_t frameBytes = std::size_t{1280} * 800 * 4;
    ASSERT_EQ(decoded.frames.size(), 2 * frameBytes);
    const auto* second = reinterpret_cast<const std::uint8_t*>(decoded.frames.data()) + frameBytes;
    const auto pixel = [&](int x, int y) { return second + (static_cast<std::size_t>(y) * 1280 + x) * 4; };
    // BGRA: the new window, the moving content's window, and the root beside them.
    EXPECT_NEAR(pixel(960, 545)[1], 0xee, 12);
    EXPECT_NEAR(pixel(960, 545)[2], 0x22, 12);
    EXPECT_NEAR(pixel(300, 250)[0], 0xcc, 12);
    EXPECT_NEAR(pixel(300, 250)[1], 0x66, 12);
    const auto* first = reinterpret_cast<const std::uint8_t*>(decoded.frames.data());
    // The root's colour is not known here, so its green is compared with the same pixel of the
    // first picture.
    EXPECT_NEAR(pixel(1100, 700)[1], first[(std::size_t{700} * 1280 + 1100) * 4 + 1], 12);
}

// What a process holds of the system: threads, open descriptors (X connections among them) and
// System V shared memory segments it made that still exist.
struct Holdings {
    int threads = 0;
    int descriptors = 0;
    int segments = 0;
    // Compares all three counts, and C++20 derives the != of the polling loop from it.
    bool operator==(const Holdings&) const = default;
};

// Names that start with a dot are left out, which drops "." and "..". A directory that cannot be
// opened counts as 0.
int entries(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (const dirent* entry = readdir(dir)) count += entry->d_name[0] == '.' ? 0 : 1;
        closedir(dir);
    }
    return count;
}

Holdings holdings() {
    Holdings now;
    now.threads = entries("/proc/self/task");
    now.descriptors = entries("/proc/self/fd") - 1;  // less the one reading the directory
    std::ifstream shm("/proc/sysvipc/shm");
    std::string line;
    std::getline(shm, line);  // the header
    while (std::getline(shm, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
        // The fifth column is the process that created the segment, so segments of other
        // processes, the X server's among them, are not counted.
        fields >> key >> id >> perms >> size >> cpid;
        if (cpid == getpid()) ++now.segments;
    }
    return now;
}

// Lets a failed comparison print the three counts instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.threads << " threads, " << h.descriptors << " descriptors, " << h.segments << " segments";
}

// Pairings' captures started and ended at random moments on the real display: mid-start, after
// a few frames, in all three modes. What each one held goes with it.
TEST_F(ScreenCapturePipelineTest, CapturesEndedAtRandomMomentsLeaveNothingBehind) {
    // Taken with the fixture already built, so the threads and connections of the main loop and
    // the window are part of the baseline.
    const Holdings before = holdings();
    // The fixed seed repeats the same modes and choices on every run; only the thread timing
    // differs.
    std::mt19937 random(1216);
    for (int round = 0; round < 24; ++round) {
        CaptureSettings settings;
        // Mode 0 is video with acknowledgements, 1 is pictures with them and 2 is pictures
        // without.
        const int mode = static_cast<int>(random() % 3);
        settings.video = mode == 0;
        settings.frameAck = mode != 2;
        settings.creditLimit = settings.video ? videoWindow : 1;
        settings.minimumInterval = rh::settings(StreamQuality::hd).videoPacingInterval;
        ScreenCaptureFactory factory(CaptureEnvironment{main, queues, backends, jpeg, sessions});
        capture = factory.makeCapture(settings, {});
        // The result is not waited for, so with no repaints the end can come while the capture is
        // still starting.
        capture->start([](bool) {});
        const int frames = static_cast<int>(random() % 3);
        for (int i = 0; i < frames; ++i) content.change();
        // In about half the rounds stop() comes first; in the others destroying the capture has to
        // end it alone.
        if (random() % 2 == 0) capture->stop();
        capture.reset();
        ASSERT_TRUE(queues.allEnded()) << "round " << round;
        ASSERT_TRUE(main.drain());
        // Only the queues' threads stay, for the next pairing. A capture ended from one of its
        // own threads lets go of its display connection there, just after.
        Holdings expected = before;
        // With 5 threads before and 2 kept by the queues, exactly 7 are expected, while
        // descriptors and segments must be back at the baseline. The loop below allows up to 10 s
        // for that.
        expected.threads += static_cast<int>(queues.threads());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (holdings() != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(holdings(), expected) << "round " << round;
    }
    // One new thread a round would make at least 24 by now, so a total of 4 or fewer shows reuse.
    EXPECT_LE(queues.threads(), 4u) << "the queues' threads are reused";
}

}  // namespace
}  // namespace rh
