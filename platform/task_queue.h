#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/main_loop.h"

namespace rh {

// A file descriptor watched by a queue. Destroying the handle ends the watch: afterwards its
// callback never runs again, and a run in progress on another thread has ended.
class DescriptorWatch {
public:
    virtual ~DescriptorWatch() = default;
};

// A serial queue: tasks and timers run one at a time, in order, on the queue's own thread.
// Destroying the last handle ends the queue: waiting tasks are dropped and timers cancelled. It
// may happen on any thread, the queue's own included, and never waits for another queue's thread.
class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    // Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Safe from any thread; the timer fires on the queue. Its handle may be cancelled or
    // destroyed from any thread, and after that it never fires again.
    virtual std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) = 0;
    // Whether the caller runs on this queue.
    virtual bool isCurrent() const = 0;
    // Safe from any thread: runs `readable` on the queue whenever `fd` has data to read, until
    // the handle goes. The callback must read what is there, or it runs again at once. A queue
    // that cannot wait for descriptors answers nothing, and the caller has to look by itself.
    virtual std::unique_ptr<DescriptorWatch> watchReadable(int fd, std::function<void()> readable);
};

inline std::unique_ptr<DescriptorWatch> TaskQueue::watchReadable(int, std::function<void()>) {
    return nullptr;
}

// Makes the serial queues that captures run on.
class TaskQueueFactory {
public:
    virtual ~TaskQueueFactory() = default;
    virtual std::shared_ptr<TaskQueue> makeQueue(const std::string& label) = 0;
};

}  // namespace rh
