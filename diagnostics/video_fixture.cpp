/*
 * Encodes a short run of generated frames one at a time on a private serial queue and judges the
 * complete result before reporting or writing it. For each frame the loop makes a fresh buffer,
 * waits a bounded time for the encoder's answer and copies that answer into a list of outputs. The
 * list must pass one check as a whole; only then is it turned into JSON and a summary line. A
 * timeout, an empty answer or a failed check ends the run with a HostError.
 */
#include "diagnostics/video_fixture.h"


#include <cstdint>
#include <future>
#include <optional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "diagnostics/atomic_file.h"
#include "diagnostics/synthetic_picture.h"
#include "texts/host_error.h"
#include "platform/linux/serial_queue.h"
#include "video/frame_wire.h"
#include "video/video_encoder.h"

namespace rh {

namespace {

constexpr const char* queueLabel = "com.velmorasolen.remote.host.synthetic-video";

// The destination selects one of two runs, and expected() later holds the outputs to the same size
// and frame count.
struct Run {
    int width;
    int height;
    int frames;
};
constexpr Run checkRun{64, 48, 3};
constexpr Run fileRun{1920, 1080, 12};
// Presentation times are spaced as at 15 frames per second.
constexpr double frameRate = 15;

// Holds one frame's answer as copies. The configuration is empty on frames for which the encoder
// gave none.
struct Output {
    std::optional<VideoConfiguration> configuration;
    std::vector<std::uint8_t> accessUnit;
    bool keyFrame = false;
};

// Runs `work` on the queue and waits for its answer, at most `limit`; nothing when it took longer.
template <typename Work>
auto onQueue(TaskQueue& queue, Work work, std::chrono::milliseconds limit)
    -> std::optional<decltype(work())> {
    using Answer = decltype(work());
    // The task shares ownership of the promise because after a timeout this function returns while
    // the task may still be waiting or running; its later set_value then still has a promise to
    // fill.
    auto done = std::make_shared<std::promise<Answer>>();
    auto finished = done->get_future();
    queue.post([work = std::move(work), done] { done->set_value(work()); });
    // A timeout does not cancel the work, so whatever the work captures must stay alive until the
    // queue has been joined.
    if (finished.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return finished.get();
}

// Joins the queue's thread on the way out, so that nothing of the run is left on it.
class QueueShutdown {
public:
    explicit QueueShutdown(SerialQueue& queue) : queue_(queue) {}
    // This also runs while an exception unwinds, so a timeout error leaves runVideoFixture only
    // after the queue has been shut down.
    ~QueueShutdown() { queue_.shutdown(); }
    QueueShutdown(const QueueShutdown&) = delete;
    QueueShutdown& operator=(const QueueShutdown&) = delete;

private:
    SerialQueue& queue_;
};

std::shared_ptr<PixelBuffer> newBuffer(const Run& run) {
    try {
        // Four bytes per pixel without row padding: a width of 64 gives a stride of 256, and 48
        // rows give 12288 bytes. The product is formed in size_t rather than int.
        const std::size_t stride = static_cast<std::size_t>(run.width) * 4;
        return std::make_shared<PixelBuffer>(
            PixelBuffer{run.width, run.height, static_cast<int>(stride),
                        std::vector<std::uint8_t>(stride * static_cast<std::size_t>(run.height), 0x20)});
    } catch (const std::bad_alloc&) {
        throw HostError("无法创建合成像素缓冲区。");
    }
}

// One configuration, with the first output only, which is the one key frame; the requested
// size; and every access unit well formed for its own flag.
bool expected(const std::vector<Output>& outputs, bool failed, const Run& run) {
    // Checking the count first also makes front() valid below, since both runs ask for at least
    // one frame.
    if (failed || outputs.size() != static_cast<std::size_t>(run.frames)) return false;
    const Output& first = outputs.front();
    if (!first.configuration || !first.keyFrame) return false;
    if (first.configuration->width != run.width || first.configuration->height != run.height) return false;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& output = outputs[i];
        // A later configuration or key frame fails the run, because the JSON has room for a single
        // configuration that must hold for all its frames.
        if (i > 0 && (output.configuration || output.keyFrame)) return false;
        if (!VideoWire::validAVCC(output.accessUnit, output.keyFrame)) return false;
    }
    return true;
}

std::string fixtureFile(const VideoConfiguration& configuration, const std::vector<Output>& outputs) {
    nlohmann::json frames = nlohmann::json::array();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Sequence numbers start at 1, so the twelve frames of a file run are numbered 1 to 12.
        frames.push_back(
            {{"seq", i + 1}, {"key", outputs[i].keyFrame}, {"avcc", base64(outputs[i].accessUnit)}});
    }
    const nlohmann::json file = {
        {"synthetic", true},
        {"config",
         {{"codec", configuration.codec},
          {"width", configuration.width},
          {"height", configuration.height},
          {"description", base64(configuration.description)}}},
        {"frames", frames},
    };
    // Pretty printed; object members come out in sorted order.
    return file.dump(2);
}

}  // namespace

std::string runVideoFixture(CompressionSessionFactory& sessions,
                            const std::optional<std::filesystem::path>& destination,
                            std::chrono::milliseconds frameWait) {
    const Run run = destination ? fileRun : checkRun;
    // Declared before the queue's shutdown, so that it outlives every task on the queue.
    VideoEncoder encoder(sessions, run.width, run.height, StreamQuality::hd);
    const auto queue = std::make_shared<SerialQueue>(queueLabel);
    // Locals are destroyed in reverse order, so the join comes before the encoder goes. The
    // picture and the outputs are declared later and are gone before the join, which is why the
    // queued task must not capture them.
    const QueueShutdown shutdown(*queue);

    std::optional<SyntheticPicture> picture;
    // Created once before the loop, so that one drawing application serves all frames. The check
    // run creates none.
    if (destination) picture.emplace();
    std::vector<Output> outputs;
    bool failed = false;
    for (int i = 0; i < run.frames && !failed; ++i) {
        const auto buffer = newBuffer(run);
        if (picture) {
            if (!picture->draw(*buffer, i, run.frames)) throw HostError("无法绘制合成高清测试画面。");
        } else {
            buffer->bytes[0] = 0xDC;
        }
        // The buffer is captured as a shared pointer so that its pixels outlast a timed-out wait.
        // Time is in seconds: the fourth frame, with i = 3, gets 3 / 15 = 0.2.
        auto encoded = onQueue(
            *queue, [&encoder, buffer, time = i / frameRate] { return encoder.encode(*buffer, time); }, frameWait);
        // The outer optional is empty on a timeout; the inner one, tested next, is empty when the
        // encoder gave no output for this frame.
        if (!encoded) throw HostError("合成 H.264 编码超时。");
        if (!*encoded) {
            failed = true;
            break;
        }
        const auto unit = (*encoded)->frame.accessUnit();
        outputs.push_back({std::move((*encoded)->configuration), std::vector<std::uint8_t>(unit.begin(), unit.end()),
                           (*encoded)->frame.keyFrame});
    }
    if (!expected(outputs, failed, run)) throw HostError("合成 H.264 编码自检失败。");

    // Dereferencing is valid here because expected() has refused any run whose first output lacks
    // a configuration.
    const VideoConfiguration& configuration = *outputs.front().configuration;
    if (destination) writeFileAtomically(*destination, fixtureFile(configuration, outputs));
    return "Synthetic H.264: " + configuration.codec + ", " + std::to_string(configuration.width) + "×" +
           std::to_string(configuration.height) + ", " + std::to_string(outputs.size()) +
           " frames, first keyframe, avcC " + std::to_string(configuration.description.size()) +
           " bytes; no desktop access.";
}

}  // namespace rh
