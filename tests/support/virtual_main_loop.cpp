/*
 * Keeps timers in a map keyed by due microsecond and a scheduling counter, and posted tasks in a
 * separate vector. Advancing drains the tasks, fires the timers that fall due with the clock set
 * to their due times, draining again after each, and ends on the target time. The mutex covers
 * just the posted tasks, so posting may come from other threads while scheduling, cancelling and
 * advancing belong to one.
 */
#include "tests/support/virtual_main_loop.h"

#include <cmath>
#include <utility>

namespace rh::test {

struct VirtualMainLoop::Entry {
    std::int64_t interval = 0;
    bool repeats = false;
    bool valid = true;
    std::function<void()> fire;
};

// The entry is shared with the map, so a cancelled timer stays queued as an invalid entry until
// its due time is reached. Dropping the handle cancels too.
class VirtualMainLoop::VirtualTimer final : public Timer {
public:
    explicit VirtualTimer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~VirtualTimer() override { cancel(); }
    void cancel() override {
        entry_->valid = false;
        entry_->fire = nullptr;
    }
    bool isValid() const override { return entry_->valid; }

private:
    std::shared_ptr<Entry> entry_;
};

VirtualMainLoop::VirtualMainLoop() = default;
VirtualMainLoop::~VirtualMainLoop() = default;

void VirtualMainLoop::post(std::function<void()> task) {
    std::lock_guard lock(postedLock_);
    posted_.push_back(std::move(task));
}

std::unique_ptr<Timer> VirtualMainLoop::schedule(double seconds, bool repeats, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>();
    entry->interval = std::max<std::int64_t>(0, std::llround(seconds * 1e6));
    // A zero interval is never repeated: it would fall due again at the same instant and advancing
    // would not end.
    entry->repeats = repeats && entry->interval > 0;
    entry->fire = std::move(fire);
    timers_.emplace(std::make_pair(now_.load() + entry->interval, nextOrder_++), entry);
    return std::make_unique<VirtualTimer>(entry);
}

double VirtualMainLoop::uptime() const { return static_cast<double>(now_.load()) / 1e6; }

void VirtualMainLoop::runPending() {
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(postedLock_);
            // Swapping under the lock lets the tasks run unlocked, so they can post more for the
            // next round.
            batch.swap(posted_);
        }
        if (batch.empty()) return;
        for (auto& task : batch) task();
    }
}

bool VirtualMainLoop::runNextTimerUpTo(std::int64_t limit) {
    while (!timers_.empty()) {
        auto it = timers_.begin();
        if (it->first.first > limit) return false;
        auto entry = it->second;
        const auto due = it->first.first;
        timers_.erase(it);
        if (!entry->valid) continue;
        now_ = due;
        if (entry->repeats) {
            // Re-armed before the callback, so cancelling inside it also stops the next firing.
            // Counting from the due time avoids drift: a 10 ms timer advanced by 35 ms fires at
            // 10, 20 and 30.
            timers_.emplace(std::make_pair(due + entry->interval, nextOrder_++), entry);
        } else {
            entry->valid = false;
        }
        auto fire = entry->fire;  // the timer may be cancelled while it runs
        if (!entry->repeats) entry->fire = nullptr;
        if (fire) fire();
        runPending();
        return true;
    }
    return false;
}

void VirtualMainLoop::advance(double seconds) { advanceMicroseconds(std::llround(seconds * 1e6)); }

void VirtualMainLoop::advanceMicroseconds(std::int64_t micros) {
    const auto target = now_.load() + std::max<std::int64_t>(0, micros);
    runPending();
    while (runNextTimerUpTo(target)) {
    }
    now_ = target;
    runPending();
}

std::size_t VirtualMainLoop::activeTimers() const {
    std::size_t count = 0;
    for (const auto& [when, entry] : timers_) count += entry->valid ? 1 : 0;
    return count;
}

}  // namespace rh::test
