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

#include "platform/linux/jpeg.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/serial_queue.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x264_session.h"
#include "tests/support/counting_queue_factory.h"
#include "tests/support/moving_content.h"
#include "tests/support/processes.h"
#include "video/frame_wire.h"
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
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::optional<bool>> keyFrames;
    std::vector<VideoConfiguration> configurations;
    std::size_t framesBeforeConfiguration = 0;
    std::optional<bool> started;
    int failures = 0;
    bool offMainThread = false;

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
        capture.reset();
        EXPECT_TRUE(queues.allEnded()) << "the capture's queues end with it";
        main.drain();
    }

    void startCapture(const CaptureSettings& settings) {
        CaptureCallbacks callbacks;
        callbacks.configuration = [this](const VideoConfiguration& configuration) {
            std::lock_guard guard(reports.lock);
            if (!main.isMainThread()) reports.offMainThread = true;
            reports.configurations.push_back(configuration);
            reports.changed.notify_all();
        };
        callbacks.frame = [this](std::vector<std::uint8_t> frame, std::optional<bool> keyFrame) {
            std::lock_guard guard(reports.lock);
            if (!main.isMainThread()) reports.offMainThread = true;
            if (reports.configurations.empty()) ++reports.framesBeforeConfiguration;
            reports.frames.push_back(std::move(frame));
            reports.keyFrames.push_back(keyFrame);
            reports.changed.notify_all();
        };
        callbacks.failure = [this] {
            std::lock_guard guard(reports.lock);
            ++reports.failures;
            reports.changed.notify_all();
        };
        ScreenCaptureFactory factory(CaptureEnvironment{main, queues, backends, jpeg, sessions});
        capture = factory.makeCapture(settings, std::move(callbacks));
        capture->start([this](bool ok) {
            std::lock_guard guard(reports.lock);
            reports.started = ok;
            reports.changed.notify_all();
        });
        ASSERT_TRUE(reports.waitFor([&] { return reports.started.has_value(); }));
        ASSERT_EQ(reports.started, true);
    }

    std::size_t frameCount() {
        std::lock_guard guard(reports.lock);
        return reports.frames.size();
    }

    test::XvfbServer xvfb{1280, 800};
    test::MovingContent content{xvfb.display()};
    test::ThreadMainLoop main;
    test::CountingQueueFactory queues;
    X11CaptureFactory backends;
    TurboJpegEncoder jpeg;
    X264SessionFactory sessions;
    Reports reports;
    std::shared_ptr<Capture> capture;
};

TEST_F(ScreenCapturePipelineTest, ImageModeSendsDecodablePicturesOnePerCredit) {
    CaptureSettings settings;
    settings.frameAck = true;
    settings.video = false;
    settings.creditLimit = 1;
    startCapture(settings);

    for (std::size_t wanted = 1; wanted <= 3; ++wanted) {
        content.change();
        ASSERT_TRUE(reports.waitFor([&] { return reports.frames.size() >= wanted; })) << wanted;
        capture->releaseFrame(1);
    }
    capture->stop();
    ASSERT_TRUE(main.drain());

    std::lock_guard guard(reports.lock);
    EXPECT_FALSE(reports.offMainThread);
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
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    EXPECT_EQ(tjDecompress2(decoder, jpegFile.data(), jpegFile.size(), pixels.data(), width, width * 4,
                            height, TJPF_BGRX, 0),
              0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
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

    // Six frames may be in flight; acknowledgements let the stream go on.
    ASSERT_TRUE(reports.waitFor([&] { return reports.frames.size() >= 6; }));
    content.change();
    capture->releaseFrame(6);
    ASSERT_TRUE(reports.waitFor([&] { return reports.frames.size() >= 12; }));

    // Stopped from a thread that is neither the main one nor the capture's.
    std::thread([this] { capture->stop(); }).join();
    ASSERT_TRUE(main.drain());
    const std::size_t atStop = frameCount();
    capture->releaseFrame(6);
    content.change();
    ASSERT_TRUE(main.drain());
    EXPECT_EQ(frameCount(), atStop) << "nothing after stop()";

    std::lock_guard guard(reports.lock);
    EXPECT_FALSE(reports.offMainThread);
    EXPECT_EQ(reports.failures, 0);
    ASSERT_EQ(reports.configurations.size(), 1u);
    EXPECT_EQ(reports.framesBeforeConfiguration, 0u) << "the configuration comes first";
    EXPECT_EQ(reports.configurations[0].width, 1280);
    EXPECT_EQ(reports.configurations[0].height, 800);
    EXPECT_EQ(reports.keyFrames[0], true);
    for (std::size_t i = 0; i < reports.frames.size(); ++i) {
        ASSERT_TRUE(reports.keyFrames[i].has_value());
        EXPECT_TRUE(VideoWire::validAVCC(reports.frames[i], *reports.keyFrames[i])) << i;
    }
}

// What a process holds of the system: threads, open descriptors (X connections among them) and
// System V shared memory segments it made that still exist.
struct Holdings {
    int threads = 0;
    int descriptors = 0;
    int segments = 0;
    bool operator==(const Holdings&) const = default;
};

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
        fields >> key >> id >> perms >> size >> cpid;
        if (cpid == getpid()) ++now.segments;
    }
    return now;
}

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.threads << " threads, " << h.descriptors << " descriptors, " << h.segments << " segments";
}

// Pairings' captures started and ended at random moments on the real display: mid-start, after
// a few frames, in all three modes. What each one held goes with it.
TEST_F(ScreenCapturePipelineTest, CapturesEndedAtRandomMomentsLeaveNothingBehind) {
    const Holdings before = holdings();
    std::mt19937 random(1216);
    for (int round = 0; round < 24; ++round) {
        CaptureSettings settings;
        const int mode = static_cast<int>(random() % 3);
        settings.video = mode == 0;
        settings.frameAck = mode != 2;
        settings.creditLimit = settings.video ? videoWindow : 1;
        settings.minimumInterval = rh::settings(StreamQuality::hd).videoPacingInterval;
        ScreenCaptureFactory factory(CaptureEnvironment{main, queues, backends, jpeg, sessions});
        capture = factory.makeCapture(settings, {});
        capture->start([](bool) {});
        const int frames = static_cast<int>(random() % 3);
        for (int i = 0; i < frames; ++i) content.change();
        if (random() % 2 == 0) capture->stop();
        capture.reset();
        ASSERT_TRUE(queues.allEnded()) << "round " << round;
        ASSERT_TRUE(main.drain());
        // Only the queues' threads stay, for the next pairing. A capture ended from one of its
        // own threads lets go of its display connection there, just after.
        Holdings expected = before;
        expected.threads += static_cast<int>(queues.threads());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (holdings() != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(holdings(), expected) << "round " << round;
    }
    EXPECT_LE(queues.threads(), 4u) << "the queues' threads are reused";
}

}  // namespace
}  // namespace rh
