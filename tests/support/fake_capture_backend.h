#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture_backend.h"
#include "platform/jpeg_encoder.h"
#include "platform/task_queue.h"
#include "tests/support/virtual_main_loop.h"

namespace rh::test {

// A serial queue on the test's thread whose timers run on the virtual main loop's clock: posted
// tasks wait for drain(); timers fire, as on the queue, while the loop advances.
class LoopTaskQueue final : public TaskQueue {
public:
    LoopTaskQueue(VirtualMainLoop& loop, std::string name) : loop_(loop), label(std::move(name)) {}

    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override {
        return loop_.schedule(seconds + lateBy, repeats, std::move(fire));
    }
    // Everything runs on the test's thread, so every caller is on the queue.
    bool isCurrent() const override { return true; }

    // Runs the waiting tasks, and those they post, in order; answers how many ran.
    std::size_t drain() {
        std::size_t ran = 0;
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.erase(tasks.begin());
            task();
            ++ran;
        }
        return ran;
    }

private:
    VirtualMainLoop& loop_;

public:
    std::string label;
    std::vector<std::function<void()>> tasks;
    double lateBy = 0;  // seconds each timer fires after its time, as a real thread wakes up late
};

class LoopTaskQueueFactory final : public TaskQueueFactory {
public:
    explicit LoopTaskQueueFactory(VirtualMainLoop& loop) : loop_(loop) {}
    std::shared_ptr<TaskQueue> makeQueue(const std::string& label) override {
        auto queue = std::make_shared<LoopTaskQueue>(loop_, label);
        queues.push_back(queue);
        return queue;
    }
    // The last queue made with `label`.
    LoopTaskQueue& queue(const std::string& label) {
        for (auto it = queues.rbegin(); it != queues.rend(); ++it) {
            if ((*it)->label == label) return **it;
        }
        throw std::logic_error("no queue " + label);
    }
    // Drains every queue and the main loop's posted tasks until nothing is left to run.
    void settle() {
        bool waiting = true;
        while (waiting) {
            for (std::size_t i = 0; i < queues.size(); ++i) queues[i]->drain();
            loop_.runPending();
            waiting = false;
            for (const auto& queue : queues) waiting = waiting || !queue->tasks.empty();
        }
    }

    std::vector<std::shared_ptr<LoopTaskQueue>> queues;

private:
    VirtualMainLoop& loop_;
};

// A capture backend the test drives: it records how it was started, stopped and asked for
// pictures. The test puts pictures on its screen; each one is a change, reported on the capture
// queue as the platform would, and the next take hands it out.
class FakeCaptureBackend final : public CaptureBackend {
public:
    std::optional<DisplaySize> mainDisplaySize() override { return display; }
    void start(const CaptureOptions& given, std::shared_ptr<TaskQueue> on, ChangeHandler changeHandler,
               StopHandler stopHandler) override {
        ++starts;
        options = given;
        queue = std::move(on);
        changed = std::move(changeHandler);
        stopped = std::move(stopHandler);
        if (onStart) onStart();
        if (startError) throw std::runtime_error(*startError);
    }
    std::optional<CapturedPicture> takePicture() override {
        takenAt.push_back(clock ? clock->uptime() : 0);
        if (onTake) onTake();
        if (refuseTakes) return std::nullopt;
        if (!fresh) return CapturedPicture{screen, CaptureStatus::idle};
        fresh = false;
        return CapturedPicture{screen, CaptureStatus::complete};
    }
    void stop() override { ++stops; }

    // Shows `picture` on the screen and reports the change (on the capture queue).
    void show(std::shared_ptr<const PixelBuffer> picture) {
        screen = std::move(picture);
        fresh = true;
        reportChange();
    }
    // Reports a change that leaves the screen as it was, as a drawing of the same pixels does.
    // Like every backend, a stopped one calls no handler any more.
    void reportChange() {
        queue->post([this, handler = changed] {
            if (stops == 0) handler();
        });
    }
    // Posts the window system's report that the capture ended.
    void stopBySystem() {
        queue->post([this, handler = stopped] {
            if (stops == 0) handler();
        });
    }
    std::size_t takes() const { return takenAt.size(); }

    // Settable.
    std::optional<DisplaySize> display = DisplaySize{3840, 2160};
    std::optional<std::string> startError;
    std::function<void()> onStart;  // runs inside start(), before it returns or throws
    std::function<void()> onTake;   // runs inside takePicture(), before it returns
    const MainLoop* clock = nullptr;  // stamps the takes
    bool refuseTakes = false;

    // Recorded.
    int starts = 0;
    int stops = 0;
    CaptureOptions options;
    std::shared_ptr<TaskQueue> queue;
    ChangeHandler changed;
    StopHandler stopped;
    std::vector<double> takenAt;

private:
    std::shared_ptr<const PixelBuffer> screen;
    bool fresh = false;
};

class FakeCaptureBackendFactory final : public CaptureBackendFactory {
public:
    std::shared_ptr<CaptureBackend> makeBackend() override {
        ++made;
        if (onMake) onMake();
        if (connectError) throw std::runtime_error(*connectError);
        return backend;
    }

    // The backend handed out; the test configures it before the capture starts.
    std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
    std::optional<std::string> connectError;
    std::function<void()> onMake;  // runs inside makeBackend()
    int made = 0;
};

// A JPEG encoder whose output size the test chooses per quality: a file of that many bytes that
// starts with FF D8 and ends with FF D9, or nothing where the size is absent.
class FakeJpegEncoder final : public JpegEncoder {
public:
    std::optional<std::vector<std::uint8_t>> encode(const PixelBuffer& picture, int quality) override {
        calls.push_back({quality, picture.bytes.empty() ? -1 : int{picture.bytes[0]}});
        if (onEncode) onEncode();
        auto size = sizes.count(quality) ? sizes[quality] : std::optional<std::size_t>(1000);
        if (!size) return std::nullopt;
        std::vector<std::uint8_t> file(*size, 0x55);
        file[0] = 0xff;
        file[1] = 0xd8;
        file[*size - 2] = 0xff;
        file[*size - 1] = 0xd9;
        return file;
    }

    struct Call {
        int quality;
        int firstByte;  // tells the test's pictures apart
    };
    std::map<int, std::optional<std::size_t>> sizes;  // by quality; 1000 bytes where not given
    std::vector<Call> calls;
    std::function<void()> onEncode;  // runs inside encode(), before it returns
};

}  // namespace rh::test
