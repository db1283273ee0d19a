#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/main_loop.h"

namespace rh {

// A serial queue: tasks and timers run one at a time, in order, on the queue's own thread.
// Destroying the last handle ends the queue: waiting tasks are dropped and timers cancelled. It
// may happen on any thread, the queue's own included, and never waits for another queue's thread.
class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    // Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Safe from any thread; the timer fires on the queue. Its handle may be invalidated or
    // destroyed from any thread, and after that it never fires again.
    virtual std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) = 0;
    // Whether the caller runs on this queue.
    virtual bool isCurrent() const = 0;
};

// Makes the serial queues that captures run on.
class TaskQueueFactory {
public:
    virtual ~TaskQueueFactory() = default;
    virtual std::shared_ptr<TaskQueue> makeQueue(const std::string& label) = 0;
};

}  // namespace rh
