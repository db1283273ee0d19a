// The video mode's per-frame cost at 1920x1080: the BGRA to I420 conversion, and a whole
// encode (conversion, x264, the output checks) at the hd and smooth settings. At hd the capture
// delivers at most 15 frames a second, so an encode must stay well below 66 ms of CPU time on
// this 2-core machine, leaving room for capture and scaling.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "diagnostics/synthetic_picture.h"
#include "platform/linux/codec/x264_session.h"
#include "video/frame_wire.h"
#include "video/video_encoder.h"

namespace rh {
namespace {

constexpr int width = 1920;
constexpr int height = 1080;

// Ten frames of the fixture's test picture, in which only the marker moves (a mostly still
// screen), or the same picture scrolled a further 12 rows each frame (every row changes).
std::vector<std::shared_ptr<const PixelBuffer>> pictures(bool scrolling) {
    SyntheticPicture painter;
    PixelBuffer page{width, height, width * 4, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::vector<std::shared_ptr<const PixelBuffer>> frames;
    for (int i = 0; i < 10; ++i) {
        if (!painter.draw(page, scrolling ? 0 : i, 10)) throw std::runtime_error("cannot draw");
        auto frame = std::make_shared<PixelBuffer>(page);
        if (scrolling) {
            const std::size_t shift = std::size_t{12} * static_cast<std::size_t>(i) * page.stride;
            std::copy(page.bytes.begin() + static_cast<std::ptrdiff_t>(shift), page.bytes.end(),
                      frame->bytes.begin());
            std::copy(page.bytes.begin(), page.bytes.begin() + static_cast<std::ptrdiff_t>(shift),
                      frame->bytes.end() - static_cast<std::ptrdiff_t>(shift));
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BM_ConvertBGRAToI420(benchmark::State& state) {
    const auto frame = pictures(false).front();
    std::vector<std::uint8_t> y(std::size_t{width} * height), u(y.size() / 4), v(y.size() / 4);
    for (auto _ : state) {
        libyuv::ARGBToI420(frame->bytes.data(), frame->stride, y.data(), width, u.data(), width / 2, v.data(),
                           width / 2, width, height);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertBGRAToI420)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): quality (0 hd, 1 smooth); range(1): 1 for scrolling content.
void BM_EncodeFrame(benchmark::State& state) {
    const auto quality = state.range(0) == 0 ? StreamQuality::hd : StreamQuality::smooth;
    const auto frames = pictures(state.range(1) == 1);
    X264SessionFactory sessions;
    std::size_t outputs = 0, bytes = 0;
    bool failed = false;
    VideoEncoder encoder(sessions, width, height, quality, VideoWire::headerSize);
    std::size_t index = 0;
    double timestamp = 0;
    for (auto _ : state) {
        const auto encoded = encoder.encode(*frames[index++ % frames.size()], timestamp);
        timestamp += 1.0 / settings(quality).frameRate;
        if (!encoded) {
            failed = true;
            continue;
        }
        ++outputs;
        bytes += encoded->frame.accessUnit().size();
    }
    if (failed || outputs != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("encoder failed");
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kB/frame"] =
        static_cast<double>(bytes) / 1000.0 / static_cast<double>(outputs ? outputs : 1);
}
BENCHMARK(BM_EncodeFrame)
    ->ArgNames({"smooth", "scrolling"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(5.0);

}  // namespace
}  // namespace rh
