#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/main_loop.h"
#include "platform/task_queue.h"

namespace rh {

// One thread that runs tasks one at a time, in the order they were posted, and timers.
// Destroying the queue cancels its timers, lets the running task finish and joins the thread;
// tasks still waiting are dropped.
class SerialQueue final : public TaskQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Safe from any thread.
    void post(std::function<void()> task) override;
    // Safe from any thread. The timer fires on the queue's thread; its handle may be invalidated
    // or destroyed from any thread, and after that it never fires again.
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override;
    // Whether the caller runs on this queue's thread.
    bool isCurrent() const override;
    // Stops accepting work and joins the thread. Called by the destructor; idempotent.
    // Must not be called from the queue's own thread.
    void shutdown();

private:
    using Clock = std::chrono::steady_clock;
    struct TimerState;
    class QueueTimer;
    void run();

    std::string label_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::multimap<Clock::time_point, std::shared_ptr<TimerState>> timers_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace rh

namespace rh {

// Serial queues on threads of their own.
class SerialQueueFactory final : public TaskQueueFactory {
public:
    std::shared_ptr<TaskQueue> makeQueue(const std::string& label) override {
        return std::make_shared<SerialQueue>(label);
    }
};

}  // namespace rh
