#include "platform/linux/serial_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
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
    repeating->cancel();  // waits for a fire in progress, so no tick can follow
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

namespace rh {
namespace {

// Waits for `future`; a wait that does not end means a deadlock, which cannot be unwound, so the
// process ends here with a message instead of hanging until the test driver kills it.
template <typename T>
void awaitOrDie(std::future<T>& future, const char* what) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s\n", what);
        std::_Exit(1);
    }
}

// The shape of a capture's teardown: an object owning two queues whose last reference dies inside
// a timer fire on the first, while a task on the second waits for that fire to end (it
// cancels the timer). Neither queue's end may wait for the other's thread.
TEST(SerialQueueFactory, LastOwnerDyingInAFireNeverWaitsForAnotherQueue) {
    SerialQueueFactory factory;
    struct Owner {
        std::shared_ptr<TaskQueue> ticks;
        std::shared_ptr<TaskQueue> control;
        std::unique_ptr<Timer> timer;
    };
    auto owner = std::make_shared<Owner>();
    owner->ticks = factory.makeQueue("ticks");
    owner->control = factory.makeQueue("control");

    std::promise<void> inFire, cancelling, fireDone;
    auto inFireSeen = inFire.get_future();
    auto cancellingSeen = cancelling.get_future().share();
    auto fireFinished = fireDone.get_future();
    std::atomic<bool> fired{false};
    owner->timer = owner->ticks->schedule(0, false, [weak = std::weak_ptr<Owner>(owner), &inFire, cancellingSeen,
                                                     &fireDone, &fired] {
        if (fired.exchange(true)) return;
        auto self = weak.lock();
        inFire.set_value();
        cancellingSeen.wait();
        // The last reference goes here, on the ticks queue's thread, in the middle of the fire.
        self.reset();
        fireDone.set_value();
    });
    awaitOrDie(inFireSeen, "the timer never fired");
    std::promise<void> controlDone, letGo;
    auto controlFinished = controlDone.get_future();
    auto letGoSeen = letGo.get_future().share();
    {
        auto control = owner->control;
        std::shared_ptr<Timer> timer = std::move(owner->timer);
        control->post([timer, letGoSeen, &cancelling, &controlDone]() mutable {
            letGoSeen.wait();
            cancelling.set_value();
            timer.reset();  // waits for the fire to end
            controlDone.set_value();
        });
    }
    owner.reset();  // from here on only the fire holds the owner
    letGo.set_value();
    awaitOrDie(fireFinished, "the fire never ended");
    awaitOrDie(controlFinished, "the control task never ended");
    factory.shutdown();
}

TEST(SerialQueueFactory, ReusesTheThreadsOfEndedQueues) {
    SerialQueueFactory factory;
    std::thread::id first;
    for (int i = 0; i < 20; ++i) {
        auto queue = factory.makeQueue("pairing");
        std::promise<std::thread::id> ran;
        auto id = ran.get_future();
        queue->post([&ran] { ran.set_value(std::this_thread::get_id()); });
        awaitOrDie(id, "a task never ran");
        const auto thread = id.get();
        if (i == 0) first = thread;
        EXPECT_EQ(thread, first) << "queue " << i;
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(factory.threads(), 1u);
}

// What the program relies on when it quits: once shutdown returns, no task of any queue runs or
// will run, so what the tasks use may go.
TEST(SerialQueueFactory, ShutdownWaitsForRunningTasksAndDropsTheRest) {
    SerialQueueFactory factory;
    auto queue = factory.makeQueue("start");
    auto used = std::make_unique<int>(0);
    std::promise<void> go, ended, release;
    auto goSeen = go.get_future().share();
    auto endedSeen = ended.get_future();
    auto released = release.get_future().share();
    std::atomic<int> after{0};
    queue->post([&, goSeen, released, raw = queue.get()] {
        goSeen.wait();
        // Ended from its own running task: what waits behind it is dropped at once.
        static_cast<SerialQueue*>(raw)->shutdown();
        ended.set_value();
        released.wait();
        *used = 42;
    });
    queue->post([&] { ++after; });
    auto timer = queue->schedule(0, false, [&] { ++after; });
    go.set_value();
    awaitOrDie(endedSeen, "the task never ran");
    std::thread releaser([&] { release.set_value(); });
    factory.shutdown();  // waits for the task, however late the releaser comes
    EXPECT_EQ(*used, 42);
    used.reset();
    releaser.join();
    EXPECT_EQ(after, 0) << "waiting work was dropped";
    queue->post([&] { ++after; });
    factory.makeQueue("late")->post([&] { ++after; });
    factory.shutdown();
    EXPECT_EQ(after, 0) << "work after the end is refused";
    EXPECT_EQ(factory.threads(), 0u);
}


// A watched pipe: its callback runs on the queue whenever there is something to read, timers and
// tasks keep running while the queue waits for it, and nothing runs once the watch is gone.
TEST(SerialQueue, RunsAWatchWhileItsDescriptorIsReadableUntilTheWatchEnds) {
    SerialQueue queue("test");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::atomic<bool> offQueue{false};
    const auto note = [&](std::string what) {
        {
            std::lock_guard guard(lock);
            seen.push_back(std::move(what));
        }
        changed.notify_all();
    };
    const auto waitFor = [&](std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    };
    auto watch = queue.watchReadable(fds[0], [&] {
        if (!queue.isCurrent()) offQueue = true;
        char byte = 0;
        while (::read(fds[0], &byte, 1) == 1) note(std::string(1, byte));
    });
    ASSERT_TRUE(watch);

    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    ASSERT_TRUE(waitFor(1));
    auto timer = queue.schedule(0.001, false, [&] { note("timer"); });
    ASSERT_TRUE(waitFor(2));
    queue.post([&] { note("task"); });
    ASSERT_TRUE(waitFor(3));
    ASSERT_EQ(::write(fds[1], "bc", 2), 2);
    ASSERT_TRUE(waitFor(5));

    watch.reset();
    ASSERT_EQ(::write(fds[1], "d", 1), 1);
    std::promise<void> drained;
    auto last = queue.schedule(0.02, false, [&] { drained.set_value(); });
    auto done = drained.get_future();
    awaitOrDie(done, "the queue stopped running timers");
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "timer", "task", "b", "c"}));
    EXPECT_FALSE(offQueue);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace rh
