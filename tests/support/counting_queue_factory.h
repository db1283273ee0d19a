#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/serial_queue.h"

namespace rh::test {

// The program's serial queues, with a count of the queues still open that the test can wait on:
// a capture's queues may outlive it briefly, and what they use (the X display, the encoders) must
// outlive them. Needs rh_platform_linux.
class CountingQueueFactory final : public TaskQueueFactory {
public:
    std::shared_ptr<TaskQueue> makeQueue(const std::string& label) override {
        auto queue = queues_.makeQueue(label);
        {
            std::lock_guard guard(lock_);
            ++alive_;
        }
        return {queue.get(), [this, queue](TaskQueue*) mutable {
                    queue.reset();
                    std::lock_guard guard(lock_);
                    --alive_;
                    ended_.notify_all();
                }};
    }
    // Waits at most 10 s until every queue made has been destroyed.
    bool allEnded() {
        std::unique_lock guard(lock_);
        return ended_.wait_for(guard, std::chrono::seconds(10), [&] { return alive_ == 0; });
    }
    std::size_t threads() const { return queues_.threads(); }

private:
    std::mutex lock_;
    std::condition_variable ended_;
    int alive_ = 0;
    // Last: its threads are joined before the counter goes.
    SerialQueueFactory queues_;
};

}  // namespace rh::test
