#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/task_queue.h"

namespace rh::test {

// A serial queue that runs nothing until the test drains it, on the test's own thread.
class ManualTaskQueue final : public TaskQueue {
public:
    explicit ManualTaskQueue(std::string name = {}) : label(std::move(name)) {}

    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    std::unique_ptr<Timer> schedule(double, bool, std::function<void()>) override { return nullptr; }
    bool isCurrent() const override { return running; }

    // Runs the waiting tasks, and the tasks they post, in order.
    void drain() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.erase(tasks.begin());
            running = true;
            task();
            running = false;
        }
    }

    std::string label;
    std::vector<std::function<void()>> tasks;
    bool running = false;
};

class ManualTaskQueueFactory final : public TaskQueueFactory {
public:
    std::shared_ptr<TaskQueue> makeQueue(const std::string& label) override {
        auto queue = std::make_shared<ManualTaskQueue>(label);
        queues.push_back(queue);
        return queue;
    }
    void drainAll() {
        for (std::size_t i = 0; i < queues.size(); ++i) queues[i]->drain();
    }
    std::vector<std::shared_ptr<ManualTaskQueue>> queues;
};

}  // namespace rh::test
