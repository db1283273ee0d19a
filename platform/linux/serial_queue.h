#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/main_loop.h"
#include "platform/task_queue.h"

namespace rh {

// A serial queue: tasks and timers run one at a time, in the order they were posted, on one
// thread that serves this queue alone for as long as the queue lives.
//
// Ending a queue (shutdown, or destroying it) drops the waiting tasks and cancels the timers. The
// task that is running finishes; the caller waits for it, unless the caller itself runs on a
// queue thread, of this queue or any other. That exception is what keeps teardown free of lock
// cycles: the last owner of an object that owns queues is often a task on one of them, and a task
// that waited there for another queue's thread could wait for a lock it holds itself.
class SerialQueue final : public TaskQueue {
public:
    // A queue on a thread of its own, ended with the queue.
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    // Safe from any thread.
    void post(std::function<void()> task) override;
    // Safe from any thread. The timer fires on the queue's thread; its handle may be cancelled
    // or destroyed from any thread, and after that it never fires again. Invalidating from
    // another thread waits for a fire in progress to end.
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override;
    // Whether the caller runs on this queue's thread.
    bool isCurrent() const override;
    // Safe from any thread. The queue's thread waits in ppoll() for the watched descriptors, its
    // timers and its tasks at once; a readable descriptor queues one run of its callback, which
    // runs in order with the tasks. Ending the watch from another thread waits for a run in
    // progress to end.
    std::unique_ptr<DescriptorWatch> watchReadable(int fd, std::function<void()> readable) override;
    // Ends the queue as described above. Idempotent; later work is refused.
    void shutdown();

    // Whether the calling thread serves a serial queue (any).
    static bool onQueueThread();

private:
    friend class SerialQueueFactory;
    struct State;
    struct Worker;
    class QueueTimer;
    class QueueWatch;
    SerialQueue(std::shared_ptr<State> state, std::shared_ptr<Worker> worker);

    std::shared_ptr<State> state_;
    std::shared_ptr<Worker> worker_;
};

// Serial queues whose threads are kept and handed to later queues: a pairing's queues reuse the
// threads of the previous pairing's, so that starting and ending pairings neither creates threads
// (each with its own allocator arena) nor waits to join one.
class SerialQueueFactory final : public TaskQueueFactory {
public:
    SerialQueueFactory();
    // Ends every queue still open and joins every thread: see shutdown().
    ~SerialQueueFactory() override;
    SerialQueueFactory(const SerialQueueFactory&) = delete;
    SerialQueueFactory& operator=(const SerialQueueFactory&) = delete;

    // Safe from any thread. After shutdown the queue made refuses every task.
    std::shared_ptr<TaskQueue> makeQueue(const std::string& label) override;

    // Ends every queue made (waiting tasks dropped, running ones finished) and joins the threads.
    // Whatever those tasks use may be destroyed afterwards. Idempotent. Never from a queue thread.
    void shutdown();

    // Threads alive: serving a queue or waiting for the next one.
    std::size_t threads() const;

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

}  // namespace rh
