#include "platform/linux/serial_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace rh {
namespace {

// Set on every thread that serves serial queues.
thread_local bool servesQueues = false;

}  // namespace

struct TimerState {
    std::chrono::nanoseconds interval{0};
    bool repeats = false;
    std::atomic<bool> valid{true};
    std::mutex fireLock;  // held while firing, so cancel() waits for a running fire to end
    std::function<void()> fire;
};

struct WatchState {
    int fd = -1;
    std::atomic<bool> valid{true};
    bool queued = false;  // under the queue's lock: a run waits among the tasks
    std::mutex fireLock;  // held while running, so that the handle's end waits for a run to end
    std::function<void()> readable;
};

// What a queue holds; shared by its handle, its timers and the thread serving it.
struct SerialQueue::State {
    using Clock = std::chrono::steady_clock;

    explicit State(std::string name) : label(std::move(name)) {}
    ~State() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // On the serving thread, until the queue stops.
    void run() {
        thread = std::this_thread::get_id();
        std::unique_lock guard(lock);
        while (!stopping) {
            if (!tasks.empty()) {
                auto task = std::move(tasks.front());
                tasks.pop_front();
                guard.unlock();
                task();
                // The task, and what it captured, goes before the lock is taken again: its last
                // owner may end this very queue.
                task = nullptr;
                guard.lock();
                continue;
            }
            if (!timers.empty()) {
                auto it = timers.begin();
                if (it->first <= Clock::now()) {
                    auto timer = it->second;
                    const auto due = it->first;
                    timers.erase(it);
                    if (!timer->valid) continue;
                    if (timer->repeats) timers.emplace(due + timer->interval, timer);
                    guard.unlock();
                    fire(*timer);
                    timer.reset();
                    guard.lock();
                    continue;
                }
                // A copy: the timer may be gone by the time the wait ends.
                const auto next = it->first;
                if (!watches.empty()) waitForDescriptors(guard, next);
                else wake.wait_until(guard, next);
                continue;
            }
            if (!watches.empty()) waitForDescriptors(guard, std::nullopt);
            else wake.wait(guard);
        }
        thread = std::thread::id();
    }

    // Under `guard`, released while waiting: waits for the wake-up descriptor, a watched one or
    // `until`, and queues a run of each watch whose descriptor became readable.
    void waitForDescriptors(std::unique_lock<std::mutex>& guard, std::optional<Clock::time_point> until) {
        std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
        std::vector<std::shared_ptr<WatchState>> polled;
        for (const auto& watch : watches) {
            if (watch->queued) continue;
            fds.push_back({watch->fd, POLLIN, 0});
            polled.push_back(watch);
        }
        timespec timeout{};
        if (until) {
            const auto left = std::max(Clock::duration::zero(), *until - Clock::now());
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanos / 1000000000);
            timeout.tv_nsec = static_cast<long>(nanos % 1000000000);
        }
        guard.unlock();
        ::ppoll(fds.data(), fds.size(), until ? &timeout : nullptr, nullptr);
        std::uint64_t wakes = 0;
        while (::read(wakeFd, &wakes, sizeof wakes) > 0) {
        }
        guard.lock();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || !polled[i]->valid) continue;
            polled[i]->queued = true;
            tasks.push_back([this, watch = polled[i]] {
                {
                    std::lock_guard fireGuard(watch->fireLock);
                    if (watch->valid && watch->readable) watch->readable();
                }
                std::lock_guard queueGuard(lock);
                watch->queued = false;
            });
        }
    }

    // Wakes run(), whichever way it waits.
    void notify() {
        wake.notify_one();
        const int fd = wakeFd;
        if (fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
        }
    }

    // After run(), once its thread is ready for other work.
    void markFinished() {
        {
            std::lock_guard guard(lock);
            finished = true;
        }
        ended.notify_all();
    }

    static void fire(TimerState& timer) {
        std::lock_guard fireGuard(timer.fireLock);
        if (!timer.valid || !timer.fire) return;
        auto fire = timer.fire;
        if (!timer.repeats) timer.valid = false;
        fire();
    }

    // Stops the queue; waits for run() to end unless the caller serves a queue.
    void stop() {
        std::deque<std::function<void()>> droppedTasks;
        std::multimap<Clock::time_point, std::shared_ptr<TimerState>> droppedTimers;
        std::unique_lock guard(lock);
        stopping = true;
        droppedTasks.swap(tasks);
        droppedTimers.swap(timers);
        for (const auto& watch : watches) watch->valid = false;
        watches.clear();
        wake.notify_all();
        notify();
        if (!servesQueues) ended.wait(guard, [&] { return finished; });
        guard.unlock();
        // Destroyed unlocked: what they captured may end other queues, or this one again.
        for (auto& [due, timer] : droppedTimers) timer->valid = false;
    }

    const std::string label;
    mutable std::mutex lock;
    std::condition_variable wake;   // work arrived, or the queue stops
    std::condition_variable ended;  // run() returned
    std::deque<std::function<void()>> tasks;
    std::multimap<Clock::time_point, std::shared_ptr<TimerState>> timers;
    std::vector<std::shared_ptr<WatchState>> watches;
    // Made with the first watch: run() then waits in ppoll() on it and the watched descriptors.
    std::atomic<int> wakeFd{-1};
    bool stopping = false;
    bool finished = false;  // run() returned, or will never run
    std::atomic<std::thread::id> thread{};
};

// A thread that serves one queue at a time: its own queue only, or, in a pool, one queue after
// another.
struct SerialQueue::Worker {
    using Idle = std::function<bool(const std::shared_ptr<Worker>&)>;

    // Starts the thread; `idle` (for a pool) takes the worker back after each queue and answers
    // whether it may wait for another. Without it the thread ends with its first queue.
    static std::shared_ptr<Worker> start(std::shared_ptr<State> first, Idle idle) {
        auto worker = std::make_shared<Worker>();
        worker->serving = std::move(first);
        worker->idle = std::move(idle);
        // The thread keeps its worker alive until it ends; a pool hands the worker back to itself.
        worker->thread = std::thread([worker] { worker->main(worker); });
        return worker;
    }

    void main(const std::shared_ptr<Worker>& self) {
        servesQueues = true;
        for (;;) {
            std::shared_ptr<State> state;
            {
                std::unique_lock guard(lock);
                assigned.wait(guard, [&] { return serving || exit; });
                if (!serving) return;
                state = serving;
            }
            state->run();
            {
                std::lock_guard guard(lock);
                serving.reset();
            }
            // Back in the pool before the queue's end is announced, so that the next queue made
            // after it finds this thread.
            const bool again = idle && idle(self);
            state->markFinished();
            state.reset();
            if (!again) return;
        }
    }

    // Hands the worker its next queue.
    void assign(std::shared_ptr<State> state) {
        {
            std::lock_guard guard(lock);
            serving = std::move(state);
        }
        assigned.notify_one();
    }

    // Stops the queue it serves and lets the thread end.
    void finish() {
        std::shared_ptr<State> state;
        {
            std::lock_guard guard(lock);
            exit = true;
            state = serving;
        }
        assigned.notify_one();
        if (state) state->stop();
    }

    std::mutex lock;
    std::condition_variable assigned;
    std::shared_ptr<State> serving;
    bool exit = false;
    Idle idle;
    std::thread thread;
};

class SerialQueue::QueueTimer final : public Timer {
public:
    QueueTimer(std::shared_ptr<TimerState> timer, std::shared_ptr<State> queue)
        : timer_(std::move(timer)), queue_(std::move(queue)) {}
    ~QueueTimer() override { cancel(); }
    void cancel() override {
        timer_->valid = false;
        // A timer cancelled from inside its own fire must not wait for itself.
        if (queue_->thread.load() == std::this_thread::get_id()) return;
        std::function<void()> fire;
        {
            std::lock_guard guard(timer_->fireLock);
            fire = std::move(timer_->fire);
            timer_->fire = nullptr;
        }
    }
    bool isValid() const override { return timer_->valid; }

private:
    std::shared_ptr<TimerState> timer_;
    std::shared_ptr<State> queue_;
};

class SerialQueue::QueueWatch final : public DescriptorWatch {
public:
    QueueWatch(std::shared_ptr<WatchState> watch, std::shared_ptr<State> queue)
        : watch_(std::move(watch)), queue_(std::move(queue)) {}
    ~QueueWatch() override {
        watch_->valid = false;
        {
            std::lock_guard guard(queue_->lock);
            std::erase(queue_->watches, watch_);
        }
        queue_->notify();
        // A watch ended from inside its own run must not wait for itself.
        if (queue_->thread.load() == std::this_thread::get_id()) return;
        std::function<void()> readable;
        std::lock_guard guard(watch_->fireLock);
        readable = std::move(watch_->readable);
        watch_->readable = nullptr;
    }

private:
    std::shared_ptr<WatchState> watch_;
    std::shared_ptr<State> queue_;
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
    worker_ = Worker::start(state_, nullptr);
}

SerialQueue::SerialQueue(std::shared_ptr<State> state, std::shared_ptr<Worker> worker)
    : state_(std::move(state)), worker_(std::move(worker)) {}

SerialQueue::~SerialQueue() {
    shutdown();
    // A queue of its own: its thread ends with it. Joined when shutdown waited for the queue, and
    // otherwise left to end by itself right after the task it is running.
    if (worker_ && !worker_->idle && worker_->thread.joinable()) {
        if (servesQueues) worker_->thread.detach();
        else worker_->thread.join();
    }
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::shutdown() { state_->stop(); }

bool SerialQueue::onQueueThread() { return servesQueues; }

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->notify();
}

std::unique_ptr<Timer> SerialQueue::schedule(double seconds, bool repeats, std::function<void()> fire) {
    auto timer = std::make_shared<TimerState>();
    timer->interval = std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
    timer->repeats = repeats && timer->interval.count() > 0;
    timer->fire = std::move(fire);
    {
        std::lock_guard guard(state_->lock);
        if (!state_->stopping) state_->timers.emplace(State::Clock::now() + timer->interval, timer);
        else timer->valid = false;
    }
    state_->notify();
    return std::make_unique<QueueTimer>(timer, state_);
}

std::unique_ptr<DescriptorWatch> SerialQueue::watchReadable(int fd, std::function<void()> readable) {
    auto watch = std::make_shared<WatchState>();
    watch->fd = fd;
    watch->readable = std::move(readable);
    {
        std::lock_guard guard(state_->lock);
        if (state_->wakeFd < 0) {
            state_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (state_->wakeFd < 0) return nullptr;
        }
        if (!state_->stopping) state_->watches.push_back(watch);
        else watch->valid = false;
    }
    state_->notify();
    return std::make_unique<QueueWatch>(watch, state_);
}

bool SerialQueue::isCurrent() const { return state_->thread.load() == std::this_thread::get_id(); }

struct SerialQueueFactory::Pool {
    mutable std::mutex lock;
    std::vector<std::shared_ptr<SerialQueue::Worker>> all;
    std::vector<std::shared_ptr<SerialQueue::Worker>> idle;
    bool closed = false;
};

SerialQueueFactory::SerialQueueFactory() : pool_(std::make_shared<Pool>()) {}

SerialQueueFactory::~SerialQueueFactory() { shutdown(); }

std::shared_ptr<TaskQueue> SerialQueueFactory::makeQueue(const std::string& label) {
    auto state = std::make_shared<SerialQueue::State>(label);
    std::shared_ptr<SerialQueue::Worker> worker;
    {
        std::lock_guard guard(pool_->lock);
        if (pool_->closed) {
            state->stopping = true;
            state->finished = true;
        } else if (!pool_->idle.empty()) {
            worker = std::move(pool_->idle.back());
            pool_->idle.pop_back();
            worker->assign(state);
        } else {
            // The pool outlives its workers: shutdown joins them before it goes.
            Pool* pool = pool_.get();
            worker = SerialQueue::Worker::start(state, [pool](const std::shared_ptr<SerialQueue::Worker>& self) {
                std::lock_guard poolGuard(pool->lock);
                if (pool->closed) return false;
                pool->idle.push_back(self);
                return true;
            });
            pool_->all.push_back(worker);
        }
    }
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(state), std::move(worker)));
}

void SerialQueueFactory::shutdown() {
    std::vector<std::shared_ptr<SerialQueue::Worker>> workers;
    {
        std::lock_guard guard(pool_->lock);
        pool_->closed = true;
        workers.swap(pool_->all);
        pool_->idle.clear();
    }
    for (const auto& worker : workers) worker->finish();
    for (const auto& worker : workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

std::size_t SerialQueueFactory::threads() const {
    std::lock_guard guard(pool_->lock);
    return pool_->all.size();
}

}  // namespace rh
