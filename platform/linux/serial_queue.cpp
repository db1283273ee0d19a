#include "platform/linux/serial_queue.h"

#include <atomic>
#include <utility>

namespace rh {

struct SerialQueue::TimerState {
    std::chrono::nanoseconds interval{0};
    bool repeats = false;
    std::atomic<bool> valid{true};
    std::mutex fireLock;  // held while firing, so invalidate() waits for a running fire to end
    std::function<void()> fire;
};

class SerialQueue::QueueTimer final : public Timer {
public:
    QueueTimer(std::shared_ptr<TimerState> state, SerialQueue& queue) : state_(std::move(state)), queue_(queue) {}
    ~QueueTimer() override { invalidate(); }
    void invalidate() override {
        state_->valid = false;
        // A timer invalidated from inside its own fire must not wait for itself.
        if (queue_.isCurrent()) return;
        std::lock_guard guard(state_->fireLock);
        state_->fire = nullptr;
    }
    bool isValid() const override { return state_->valid; }

private:
    std::shared_ptr<TimerState> state_;
    SerialQueue& queue_;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() { shutdown(); }

void SerialQueue::shutdown() {
    {
        std::lock_guard guard(lock_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(lock_);
    tasks_.clear();
    timers_.clear();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

std::unique_ptr<Timer> SerialQueue::schedule(double seconds, bool repeats, std::function<void()> fire) {
    auto state = std::make_shared<TimerState>();
    state->interval = std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
    state->repeats = repeats && state->interval.count() > 0;
    state->fire = std::move(fire);
    {
        std::lock_guard guard(lock_);
        if (!stopping_) timers_.emplace(Clock::now() + state->interval, state);
        else state->valid = false;
    }
    wake_.notify_one();
    return std::make_unique<QueueTimer>(state, *this);
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            guard.unlock();
            task();
            guard.lock();
            continue;
        }
        if (!timers_.empty()) {
            auto it = timers_.begin();
            if (it->first <= Clock::now()) {
                auto state = it->second;
                const auto due = it->first;
                timers_.erase(it);
                if (!state->valid) continue;
                if (state->repeats) timers_.emplace(due + state->interval, state);
                guard.unlock();
                {
                    std::lock_guard fireGuard(state->fireLock);
                    if (state->valid && state->fire) {
                        auto fire = state->fire;
                        if (!state->repeats) state->valid = false;
                        fire();
                    }
                }
                guard.lock();
                continue;
            }
            wake_.wait_until(guard, it->first);
            continue;
        }
        wake_.wait(guard);
    }
}

}  // namespace rh
