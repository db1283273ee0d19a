#pragma once

#include <chrono>
#include <future>

#include "platform/linux/monotonic_clock.h"
#include "platform/linux/serial_queue.h"
#include "platform/main_loop.h"

namespace rh::test {

// A main loop on a thread of its own, standing in for the application's where real threads
// deliver to it (capture pipelines in integration tests and benchmarks).
class ThreadMainLoop final : public MainLoop {
public:
    void post(std::function<void()> task) override { queue_.post(std::move(task)); }
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override {
        return queue_.schedule(seconds, repeats, std::move(fire));
    }
    double uptime() const override { return monotonicUptime(); }
    bool isMainThread() const { return queue_.isCurrent(); }
    // Runs everything posted so far, waiting at most 10 s; false when that was not enough.
    bool drain() {
        std::promise<void> done;
        auto finished = done.get_future();
        queue_.post([&done] { done.set_value(); });
        return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

private:
    SerialQueue queue_{"main"};
};

}  // namespace rh::test
