// The Wayland desktop against a headless GNOME desktop: the portal's dialog answered as the owner
// would, pictures of the monitor through PipeWire, input arriving in a Wayland client (wev), and
// the portal session ending with the desktop.
#include "platform/linux/wayland/wayland_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_desktop.h"
#include "platform/linux/serial_queue.h"
#include "tests/support/fake_platform.h"
#include "tests/support/processes.h"
#include "tests/support/thread_main_loop.h"
#include "tests/support/wayland_stack.h"

namespace rh::test {
namespace {

// Waits for something another process or thread does, at most `seconds`.
bool eventually(double seconds, const std::function<bool()>& done) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The environment of the stack for the code under test, for the life of the test.
class StackEnvironment {
public:
    explicit StackEnvironment(const WaylandStack& stack) {
        for (const auto& [name, value] : stack.environment())
            scoped_.push_back(std::make_unique<ScopedEnv>(name, value));
        scoped_.push_back(std::make_unique<ScopedEnv>("REMOTE_HOST_DESKTOP", std::nullopt));
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// wev's output, read line by line until a line holds `wanted`.
bool waitForLine(ChildProcess& client, const std::string& wanted, double seconds,
                 std::string* seen = nullptr) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = client.readLine(0.2);
        if (!line) continue;
        if (seen) *seen += *line + "\n";
        if (line->find(wanted) != std::string::npos) return true;
    }
    return false;
}

// A capture queue on which only timers due at once fire: a capture that waited for a later timer
// to look for frames would report nothing after its first picture.
class QueueWithoutDelays final : public TaskQueue {
public:
    explicit QueueWithoutDelays(std::shared_ptr<TaskQueue> inner) : inner_(std::move(inner)) {}
    void post(std::function<void()> task) override { inner_->post(std::move(task)); }
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override {
        if (seconds > 0) return std::make_unique<NeverFires>();
        return inner_->schedule(seconds, repeats, std::move(fire));
    }
    bool isCurrent() const override { return inner_->isCurrent(); }
    std::unique_ptr<DescriptorWatch> watchReadable(int fd, std::function<void()> readable) override {
        return inner_->watchReadable(fd, std::move(readable));
    }

private:
    struct NeverFires final : Timer {
        void cancel() override {}
        bool isValid() const override { return false; }
    };
    std::shared_ptr<TaskQueue> inner_;
};

class WaylandDesktopTest : public ::testing::Test {
protected:
    WaylandStack stack;
    StackEnvironment environment{stack};
    ThreadMainLoop loop;
    FakePreferences prefs;
    SerialQueueFactory queues;
};

TEST_F(WaylandDesktopTest, SharesTheMonitorAndTakesInputOnceTheOwnerAllows) {
    LinuxDesktopFactory factory(loop, prefs);
    std::unique_ptr<DesktopEnvironment> desktop = factory.create();
    ASSERT_EQ(desktop->kind(), "Wayland");
    EXPECT_TRUE(desktop->asksOwner());
    EXPECT_EQ(desktop->access(), DesktopAccess::asking);
    ASSERT_TRUE(stack.answerDialog(true));
    ASSERT_TRUE(eventually(20, [&] { return desktop->access() != DesktopAccess::asking; }));
    ASSERT_EQ(desktop->access(), DesktopAccess::granted) << desktop->failure();
    // Debian's portal has RemoteDesktop 1: nothing to remember.
    EXPECT_EQ(desktop->remembersAccess(), stack.portalVersion("RemoteDesktop").value_or(0) >= 2);
    EXPECT_EQ(desktop->events().mainDisplayBounds(), (DisplayRect{0, 0, 1920, 1080}));

    // Pictures: the monitor, scaled to the capture's size, each new frame reported as it comes.
    auto backend = desktop->captureBackends()->makeBackend();
    EXPECT_EQ(backend->mainDisplaySize(), (DisplaySize{1920, 1080}));
    std::mutex lock;
    std::condition_variable arrived;
    std::shared_ptr<const PixelBuffer> picture;
    int pictures = 0;
    CaptureOptions options{960, 540, 1.0 / 30, true};
    backend->start(
        options, std::make_shared<QueueWithoutDelays>(queues.makeQueue("capture")),
        [&] {
            // Reported on the capture's queue, where the picture is taken.
            auto taken = backend->takePicture();
            if (!taken || taken->status != CaptureStatus::complete || !taken->picture) return;
            std::lock_guard guard(lock);
            picture = std::move(taken->picture);
            ++pictures;
            arrived.notify_all();
        },
        [] {});
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(20), [&] { return picture != nullptr; }));
        EXPECT_EQ(picture->width, 960);
        EXPECT_EQ(picture->height, 540);
        EXPECT_EQ(picture->bytes.size(), 960u * 540u * 4u);
    }

    // Input: a Wayland client sees the pointer and the keys. Its window opening is a new picture.
    const int before = [&] {
        std::lock_guard guard(lock);
        return pictures;
    }();
    ChildProcess::Options clientOptions;
    clientOptions.env = stack.environment();
    clientOptions.captureStdout = true;
    // Line-buffered: wev writes through stdio, which would keep its lines until it exits.
    ChildProcess client({"stdbuf", "-oL", "wev"}, clientOptions);
    std::string seen;
    ASSERT_TRUE(waitForLine(client, "xdg_toplevel", 10, &seen)) << seen;
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(arrived.wait_for(guard, std::chrono::seconds(20), [&] { return pictures > before; }));
    }
    backend->stop();
    // The compositor places the window where it likes: the pointer sweeps the monitor until the
    // client sees it enter.
    DisplayPoint inside{};
    bool entered = false;
    for (int y = 60; y < 1080 && !entered; y += 120) {
        for (int x = 60; x < 1920 && !entered; x += 120) {
            inside = {static_cast<double>(x), static_cast<double>(y)};
            desktop->events().postMouse(EventPoster::MouseEvent::moved, inside,
                                        EventPoster::MouseButton::left);
            entered = waitForLine(client, "wl_pointer] enter", 0.05, &seen);
        }
    }
    ASSERT_TRUE(entered) << seen;
    EXPECT_TRUE(desktop->events().postMouse(EventPoster::MouseEvent::leftDown, inside,
                                            EventPoster::MouseButton::left));
    EXPECT_TRUE(
        desktop->events().postMouse(EventPoster::MouseEvent::leftUp, inside, EventPoster::MouseButton::left));
    EXPECT_TRUE(waitForLine(client, "button: 272 (left), state: 0", 10, &seen)) << seen;
    EXPECT_TRUE(desktop->events().postKey("KeyQ", true, {}));
    EXPECT_TRUE(desktop->events().postKey("KeyQ", false, {}));
    EXPECT_TRUE(waitForLine(client, "sym: q", 10, &seen)) << seen;
    EXPECT_TRUE(desktop->events().postText("Z"));
    EXPECT_TRUE(waitForLine(client, "sym: Z", 10, &seen)) << seen;

    desktop.reset();
}

TEST_F(WaylandDesktopTest, ARefusedDialogIsReported) {
    LinuxDesktopFactory factory(loop, prefs);
    std::unique_ptr<DesktopEnvironment> desktop = factory.create();
    ASSERT_TRUE(stack.answerDialog(false));
    ASSERT_TRUE(eventually(20, [&] { return desktop->access() != DesktopAccess::asking; }));
    EXPECT_EQ(desktop->access(), DesktopAccess::refused) << desktop->failure();
    EXPECT_FALSE(desktop->events().postKey("KeyQ", true, {}));
    EXPECT_THROW(desktop->captureBackends()->makeBackend(), std::runtime_error);
}

}  // namespace
}  // namespace rh::test
