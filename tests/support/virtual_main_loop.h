#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/main_loop.h"

namespace rh::test {

// A main loop on a virtual clock in microseconds. Nothing runs until the test drains the posted
// tasks or advances the clock; due timers then fire in time order (ties in scheduling order),
// with the clock set to each timer's due time while it runs.
class VirtualMainLoop final : public MainLoop {
public:
    VirtualMainLoop();
    ~VirtualMainLoop() override;

    void post(std::function<void()> task) override;
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override;
    double uptime() const override;

    // Runs posted tasks (including those they post) until none is left.
    void runPending();
    // Moves the clock forward, running posted tasks and every timer that comes due on the way.
    void advance(double seconds);
    void advanceMicroseconds(std::int64_t micros);

    std::int64_t nowMicroseconds() const { return now_.load(); }
    // Timers still scheduled.
    std::size_t activeTimers() const;

private:
    struct Entry;
    class VirtualTimer;
    bool runNextTimerUpTo(std::int64_t limit);

    // Read from any thread through uptime(); written only by the test thread.
    std::atomic<std::int64_t> now_{0};
    std::uint64_t nextOrder_ = 0;
    std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> timers_;
    mutable std::mutex postedLock_;
    std::vector<std::function<void()>> posted_;
};

}  // namespace rh::test
