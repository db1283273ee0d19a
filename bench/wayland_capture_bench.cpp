// The Wayland capture's cost per picture on a headless GNOME desktop of 1920x1080 (mutter,
// PipeWire, the desktop portal, started with the tests' helper): the portal's dialog is answered,
// then the pointer moves by one pixel at a time and each move is waited for as a new complete
// picture (the cursor comes as metadata and is drawn into the picture, scaled to 1920x1080 or
// 1280x720), with the shortest capture interval of hd video (1/15 s) or a far shorter one. Reported per picture: this process's CPU time (PipeWire's thread, the copy, the
// scale, the cursor) and the latency from the input call to the picture. The compositor's own
// work runs in mutter and does not show here.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/wayland_desktop.h"
#include "platform/linux/serial_queue.h"
#include "tests/support/fake_platform.h"
#include "tests/support/processes.h"
#include "tests/support/thread_main_loop.h"
#include "tests/support/wayland_stack.h"

namespace rh {
namespace {

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The desktop, shared by the benchmarks: one dialog for the run.
struct Desktop {
    test::WaylandStack stack{1920, 1080};
    test::ThreadMainLoop loop;
    test::FakePreferences prefs;
    SerialQueueFactory queues;
    std::unique_ptr<DesktopEnvironment> desktop = bench::openWaylandDesktop(stack, loop, prefs);
};

Desktop& shared() {
    static Desktop* desktop = new Desktop;  // ended with the process
    return *desktop;
}

void pictureAfterPointerMove(benchmark::State& state) {
    Desktop& d = shared();
    auto backend = d.desktop->captureBackends()->makeBackend();
    std::mutex lock;
    std::condition_variable arrived;
    int complete = 0;
    const CaptureOptions options{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                 1.0 / static_cast<double>(state.range(2)), true};
    backend->start(
        options, d.queues.makeQueue("capture"),
        [&] {
            auto taken = backend->takePicture();
            if (!taken || taken->status != CaptureStatus::complete) return;
            std::lock_guard guard(lock);
            ++complete;
            arrived.notify_all();
        },
        [] {});
    {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(10), [&] { return complete > 0; });
    }
    int x = 100;
    double latency = 0;
    int frames = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        int seen = 0;
        {
            std::lock_guard guard(lock);
            seen = complete;
        }
        x = x >= 1800 ? 100 : x + 1;
        const auto sent = std::chrono::steady_clock::now();
        d.desktop->events().postMouse(EventPoster::MouseEvent::moved, {static_cast<double>(x), 500.0},
                                      EventPoster::MouseButton::left);
        std::unique_lock guard(lock);
        if (arrived.wait_for(guard, std::chrono::seconds(2), [&] { return complete > seen; })) {
            latency += std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
            ++frames;
        }
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    backend->stop();
    state.counters["cpu_ms_per_picture"] = frames > 0 ? cpu * 1000 / frames : 0;
    state.counters["latency_ms"] = frames > 0 ? latency * 1000 / frames : 0;
    state.counters["pictures"] = frames;
}
BENCHMARK(pictureAfterPointerMove)
    ->ArgNames({"width", "height", "per_second"})
    ->Args({1920, 1080, 15})
    ->Args({1920, 1080, 240})
    ->Args({1280, 720, 15})
    ->MinTime(2)
    ->UseRealTime();

}  // namespace
}  // namespace rh
