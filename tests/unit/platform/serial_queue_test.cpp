#include "platform/linux/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace rh {
namespace {

TEST(SerialQueue, RunsTasksInOrderOnOneThreadThatIsNotTheCaller) {
    SerialQueue queue("com.velmorasolen.remote.host.capture");
    std::vector<int> seen;
    std::promise<std::thread::id> worker;
    for (int i = 0; i < 100; ++i) queue.post([&seen, i] { seen.push_back(i); });
    queue.post([&] { worker.set_value(std::this_thread::get_id()); });
    const auto id = worker.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, TimersFireOnTheQueueAndStopOnceInvalidated) {
    SerialQueue queue("test");
    std::promise<bool> firedOnQueue;
    auto once = queue.schedule(0.0, false, [&] { firedOnQueue.set_value(queue.isCurrent()); });
    EXPECT_TRUE(firedOnQueue.get_future().get());

    std::atomic<int> ticks{0};
    std::promise<void> third;
    auto repeating = queue.schedule(0.001, true, [&] {
        if (++ticks == 3) third.set_value();
    });
    third.get_future().wait();
    repeating->invalidate();  // waits for a fire in progress, so no tick can follow
    const int after = ticks;
    std::promise<void> drained;
    queue.post([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(ticks, after);
    EXPECT_FALSE(repeating->isValid());
}

TEST(SerialQueue, ShutdownDropsWaitingWorkAndRefusesNewWork) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test");
        std::promise<void> release;
        auto gate = release.get_future().share();
        queue.post([gate] { gate.wait(); });
        for (int i = 0; i < 10; ++i) queue.post([&] { ++ran; });
        auto timer = queue.schedule(3600, false, [&] { ++ran; });
        std::thread releaser([&] { release.set_value(); });
        queue.shutdown();
        releaser.join();
        queue.post([&] { ++ran; });
    }
    EXPECT_LE(ran, 10);
}

}  // namespace
}  // namespace rh
