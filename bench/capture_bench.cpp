// The capture's cost per frame on an Xvfb screen of 1920x1080 and of 3840x2160 (scaled to
// 1920x1080), stage by stage: reading the screen through MIT-SHM, scaling, the whole capture of
// one changed picture (damage, read, cursor, scale), JPEG at the three qualities; then the whole
// pipelines as the host runs them: the image mode's frame, and the video mode's sustained frame
// rate with the controller acknowledging every frame at once.
//
// The screen shows the video fixture's test picture with a window moving over it. CPU time is
// this process's; the X server's own work (the copy into shared memory) runs in Xvfb and adds to
// the machine's load without showing here. Each stage runs for 2 s so that the first touches of
// fresh buffers do not dominate.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/synthetic_picture.h"
#include "platform/linux/codec/jpeg.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/process_memory.h"
#include "platform/linux/serial_queue.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/codec/x264_session.h"
#include "bench/start_capture.h"
#include "tests/support/processes.h"
#include "video/screen_capture.h"
#include "tests/support/callback_sink.h"
#include "tests/support/thread_main_loop.h"

// Xlib's macros clash with names above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rh {
namespace {

constexpr int pictureWidth = 1920;
constexpr int pictureHeight = 1080;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A desktop on an Xvfb screen: the test picture as the background, tiled to fill the screen, and
// a window that moves a little with every step.
class Desktop {
public:
    Desktop(int width, int height) : xvfb_(width, height), width_(width), height_(height) {
        display_ = XOpenDisplay(xvfb_.display().c_str());
        if (!display_) throw std::runtime_error("cannot connect to Xvfb");
        const Window root = DefaultRootWindow(display_);
        PixelBuffer picture{pictureWidth, pictureHeight, pictureWidth * 4,
                            std::vector<std::uint8_t>(std::size_t{pictureWidth} * pictureHeight * 4)};
        SyntheticPicture painter;
        if (!painter.draw(picture, 3, 10)) throw std::runtime_error("cannot draw the test picture");
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap,
                                     0, reinterpret_cast<char*>(picture.bytes.data()), pictureWidth,
                                     pictureHeight, 32, picture.stride);
        const Pixmap background =
            XCreatePixmap(display_, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 24);
        GC gc = XCreateGC(display_, background, 0, nullptr);
        for (int y = 0; y < height; y += pictureHeight) {
            for (int x = 0; x < width; x += pictureWidth) {
                XPutImage(display_, background, gc, image, 0, 0, x, y, pictureWidth, pictureHeight);
            }
        }
        image->data = nullptr;  // the pixels belong to `picture`
        XDestroyImage(image);
        XFreeGC(display_, gc);

        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixmap = background;
        const Window desktop = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(width),
                                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                             CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
        XFreePixmap(display_, background);
        attributes.background_pixel = 0xee8822;
        mover_ = XCreateWindow(display_, root, 0, 0, 240, 240, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(display_, desktop);
        XMapRaised(display_, mover_);
        XSync(display_, False);
    }
    ~Desktop() {
        stopMoving();
        XCloseDisplay(display_);
    }

    const std::string& name() const { return xvfb_.display(); }

    // Moves the window and waits until the server has drawn it.
    void step() {
        std::lock_guard guard(lock_);
        position_ = (position_ + 37) % (width_ - 240);
        XMoveWindow(display_, mover_, position_, (position_ * 3) % (height_ - 240));
        XSync(display_, False);
    }
    // Steps 30 times a second on a thread of its own until stopMoving().
    void startMoving() {
        moving_ = true;
        moverThread_ = std::thread([this] {
            while (moving_) {
                step();
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    void stopMoving() {
        moving_ = false;
        if (moverThread_.joinable()) moverThread_.join();
    }

private:
    test::XvfbServer xvfb_;
    int width_;
    int height_;
    Display* display_ = nullptr;
    Window mover_ = None;
    std::mutex lock_;
    int position_ = 0;
    std::atomic<bool> moving_{false};
    std::thread moverThread_;
};

// One desktop per screen width, made on first use and kept for the whole run.
Desktop& desktop(int width) {
    static std::map<int, std::unique_ptr<Desktop>> desktops;
    auto& made = desktops[width];
    if (!made) made = std::make_unique<Desktop>(width, width * 9 / 16);
    return *made;
}

CaptureOptions optionsFor(int width, int height) {
    CaptureOptions options;
    options.width = width;
    options.height = height;
    options.minimumInterval = 1.0 / 15;
    options.showsCursor = true;
    return options;
}

void perFrame(benchmark::State& state) {
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// range(0): the screen's width (1920 or 3840).
void BM_ReadScreen(benchmark::State& state) {
    Desktop& screen = desktop(static_cast<int>(state.range(0)));
    X11Screen x11(screen.name());
    const auto size = x11.mainDisplaySize();
    x11.prepare(optionsFor(size->width, size->height));
    if (!x11.sharedMemory()) state.SkipWithError("no shared memory");
    for (auto _ : state) {
        if (!x11.grabOnly()) state.SkipWithError("read failed");
    }
    perFrame(state);
}
BENCHMARK(BM_ReadScreen)
    ->ArgName("screen")
    ->Arg(1920)
    ->Arg(3840)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// range(0): the screen's width; range(1): 0 for the box filter the capture uses, 1 for bilinear.
void BM_Scale(benchmark::State& state) {
    Desktop& screen = desktop(static_cast<int>(state.range(0)));
    X11Screen x11(screen.name());
    const auto size = x11.mainDisplaySize();
    x11.prepare(optionsFor(size->width, size->height));
    const auto full = x11.capture();
    if (!full) {
        state.SkipWithError("capture failed");
        return;
    }
    const PixelBuffer& source = *full->picture;
    PixelBuffer target;
    target.width = pictureWidth;
    target.height = pictureHeight;
    for (auto _ : state) {
        if (state.range(1) == 0) {
            scalePicture(source.pixels().data(), source.stride, source.width, source.height, target);
        } else {
            target.stride = target.width * 4;
            target.bytes.resize(std::size_t{pictureWidth} * pictureHeight * 4);
            libyuv::ARGBScale(source.pixels().data(), source.stride, source.width, source.height,
                              target.bytes.data(), target.stride, target.width, target.height,
                              libyuv::kFilterBilinear);
        }
        benchmark::DoNotOptimize(target.bytes.data());
    }
    perFrame(state);
}
BENCHMARK(BM_Scale)
    ->ArgNames({"screen", "bilinear"})
    ->Args({1920, 0})
    ->Args({3840, 0})
    ->Args({3840, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// One capture interval with the screen changed: damage, read, cursor and scale to 1920x1080.
// range(1): 1 for I420 pictures, as an encoder takes them (at the screen's own size only).
void BM_CaptureChangedScreen(benchmark::State& state) {
    Desktop& screen = desktop(static_cast<int>(state.range(0)));
    X11Screen x11(screen.name());
    CaptureOptions options = optionsFor(pictureWidth, pictureHeight);
    options.planar = state.range(1) != 0;
    x11.prepare(options);
    std::size_t complete = 0;
    for (auto _ : state) {
        screen.step();
        const auto result = x11.capture();
        if (!result) state.SkipWithError("capture failed");
        complete += result && result->status == CaptureStatus::complete ? 1 : 0;
    }
    if (complete != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a change went unseen");
    perFrame(state);
}
BENCHMARK(BM_CaptureChangedScreen)
    ->ArgNames({"screen", "planar"})
    ->Args({1920, 0})
    ->Args({1920, 1})
    ->Args({3840, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(2.0);

// One capture interval with nothing changed: what an idle screen costs.
void BM_CaptureIdleScreen(benchmark::State& state) {
    Desktop& screen = desktop(static_cast<int>(state.range(0)));
    X11Screen x11(screen.name());
    x11.prepare(optionsFor(pictureWidth, pictureHeight));
    x11.capture();
    for (auto _ : state) {
        const auto result = x11.capture();
        if (!result || result->status != CaptureStatus::idle) state.SkipWithError("not idle");
    }
    perFrame(state);
}
BENCHMARK(BM_CaptureIdleScreen)
    ->ArgName("screen")
    ->Arg(3840)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

// range(0): JPEG quality.
void BM_Jpeg(benchmark::State& state) {
    Desktop& screen = desktop(1920);
    X11Screen x11(screen.name());
    x11.prepare(optionsFor(pictureWidth, pictureHeight));
    const auto captured = x11.capture();
    TurboJpegEncoder jpeg;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto file = jpeg.encode(*captured->picture, static_cast<int>(state.range(0)));
        if (!file) state.SkipWithError("encode failed");
        bytes = file ? file->size() : 0;
    }
    perFrame(state);
    state.counters["kB"] = static_cast<double>(bytes) / 1000.0;
}
BENCHMARK(BM_Jpeg)
    ->ArgName("quality")
    ->Arg(75)
    ->Arg(65)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The image mode's whole frame: capture of a changed screen and JPEG at quality 75.
void BM_ImageFrame(benchmark::State& state) {
    Desktop& screen = desktop(static_cast<int>(state.range(0)));
    X11Screen x11(screen.name());
    x11.prepare(optionsFor(pictureWidth, pictureHeight));
    TurboJpegEncoder jpeg;
    for (auto _ : state) {
        screen.step();
        const auto result = x11.capture();
        if (!result || !jpeg.encode(*result->picture, 75)) state.SkipWithError("frame failed");
    }
    perFrame(state);
}
BENCHMARK(BM_ImageFrame)
    ->ArgName("screen")
    ->Arg(1920)
    ->Arg(3840)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(2.0);

// The video mode as the host runs it, for `seconds` of moving content; every frame is
// acknowledged as soon as it reaches the main thread. range(0): screen width; range(1): 0 for
// hd, 1 for smooth.
void BM_VideoPipeline(benchmark::State& state) {
    constexpr double seconds = 10;
    Desktop& screen = desktop(static_cast<int>(state.range(0)));
    const StreamQuality quality = state.range(1) == 0 ? StreamQuality::hd : StreamQuality::smooth;
    test::ThreadMainLoop main;
    SerialQueueFactory queues;
    X11CaptureFactory backends(screen.name());
    TurboJpegEncoder jpeg;
    X264SessionFactory sessions;
    ScreenCaptureFactory factory(CaptureEnvironment{main, queues, backends, jpeg, sessions});

    for (auto _ : state) {
        std::mutex lock;
        std::size_t frames = 0;
        std::size_t bytes = 0;
        bool failed = false;
        std::shared_ptr<Capture> capture;
        const CaptureSettings settings = captureSettings(true, true, quality, true);
        // Acknowledged at once, on the capture queue.
        auto sink = std::make_shared<test::CallbackSink>();
        sink->onFrame = [&, sink = sink.get()](CapturedFrame frame) {
            {
                std::lock_guard guard(lock);
                ++frames;
                bytes += frame.size();
            }
            sink->sequence->releaseFrame(1);
        };
        CaptureCallbacks callbacks;
        callbacks.sink = sink;
        callbacks.failure = [&] {
            std::lock_guard guard(lock);
            failed = true;
        };
        capture = factory.makeCapture(settings, callbacks);
        if (!startAndWait(*capture, std::chrono::seconds(10))) {
            state.SkipWithError("the capture did not start");
            break;
        }
        screen.startMoving();
        std::size_t framesBefore = 0;
        {
            std::lock_guard guard(lock);
            framesBefore = frames;
        }
        const double cpuBefore = processCpuSeconds();
        const double before = monotonicUptime();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = monotonicUptime() - before;
        const double cpu = processCpuSeconds() - cpuBefore;
        std::size_t counted = 0;
        {
            std::lock_guard guard(lock);
            counted = frames - framesBefore;
        }
        capture->stop();
        screen.stopMoving();
        main.drain();  // no callback is left running when the capture goes
        capture.reset();
        if (failed) state.SkipWithError("the capture failed");
        state.counters["fps"] = static_cast<double>(counted) / elapsed;
        state.counters["cpu_ms_per_frame"] = counted ? cpu * 1000.0 / static_cast<double>(counted) : 0;
        state.counters["cpu_load"] = cpu / elapsed;
        state.counters["kB_per_frame"] = frames ? static_cast<double>(bytes) / 1000.0 / frames : 0;
    }
}
BENCHMARK(BM_VideoPipeline)
    ->ArgNames({"screen", "smooth"})
    ->Args({1920, 0})
    ->Args({1920, 1})
    ->Args({3840, 0})
    ->Args({3840, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Resident memory and threads of the process across many video pairings: each starts an hd
// capture of the moving 1080p screen, streams for a moment and ends. range(0): pairings.
void BM_PairingChurn(benchmark::State& state) {
    returnLargeBuffersToTheSystem();  // as the program does
    Desktop& screen = desktop(1920);
    test::ThreadMainLoop main;
    SerialQueueFactory queues;
    X11CaptureFactory backends(screen.name());
    TurboJpegEncoder jpeg;
    X264SessionFactory sessions;
    ScreenCaptureFactory factory(CaptureEnvironment{main, queues, backends, jpeg, sessions});
    const auto residentMB = [] {
        long pages = 0;
        long resident = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(statm);
        }
        return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
    };
    const auto threads = [] {
        int count = 0;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(dir)) count += entry->d_name[0] == '.' ? 0 : 1;
            closedir(dir);
        }
        return count;
    };

    for (auto _ : state) {
        screen.startMoving();
        double afterTen = 0;
        double peak = 0;
        int peakThreads = 0;
        for (int pairing = 1; pairing <= state.range(0); ++pairing) {
            std::mutex lock;
            std::shared_ptr<Capture> capture;
            const CaptureSettings settings = captureSettings(true, true, StreamQuality::hd, true);
            auto sink = std::make_shared<test::CallbackSink>();
            sink->onFrame = [sink = sink.get()](CapturedFrame) { sink->sequence->releaseFrame(1); };
            CaptureCallbacks callbacks;
            callbacks.sink = sink;
            {
                std::lock_guard guard(lock);
                capture = factory.makeCapture(settings, callbacks);
            }
            capture->start([](bool) {});
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * (pairing % 7)));
            peakThreads = std::max(peakThreads, threads());
            capture->stop();
            main.drain();
            {
                std::lock_guard guard(lock);
                capture.reset();
            }
            const double resident = residentMB();
            peak = std::max(peak, resident);
            if (pairing == 10) afterTen = resident;
        }
        screen.stopMoving();
        state.counters["rss_MB_after_10"] = afterTen;
        state.counters["rss_MB_at_end"] = residentMB();
        state.counters["rss_MB_peak"] = peak;
        state.counters["threads_peak"] = peakThreads;
    }
}
BENCHMARK(BM_PairingChurn)->ArgName("pairings")->Arg(150)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace rh
