#pragma once

#include <functional>
#include <memory>

namespace rh {

// A scheduled timer. Destroying the handle cancels it; a cancelled timer never fires again.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isValid() const = 0;
};

// The main thread's run loop. All host state lives on it.
class MainLoop {
public:
    virtual ~MainLoop() = default;

    // Runs `task` on the main thread, after the current task. Safe to call from any thread.
    virtual void post(std::function<void()> task) = 0;

    // Main thread only. Fires `fire` on the main thread after `seconds`, and then every `seconds`
    // when `repeats` is true, until the returned handle is cancelled or destroyed.
    virtual std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) = 0;

    // Seconds of monotonic system uptime. Safe to call from any thread.
    virtual double uptime() const = 0;
};

}  // namespace rh
