#include "video/screen_capture.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "texts/host_error.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

// JPEG qualities tried in turn until a picture fits the size limit.
constexpr int jpegQualities[] = {75, 65, 50};

constexpr const char* captureQueueLabel = "com.velmorasolen.remote.host.capture";

// How long the screen stays as the last frame showed it before that picture is made sharper:
// longer than the gaps within a movement or between keystrokes, so that the idle budget goes to
// a picture that stays.
constexpr double stillBeforeRefining = 0.25;

// The wait for a timer from `now` to `deadline`, rounded up to the microsecond, so that the pacing
// allows what the timer brings back when it comes.
double waitUntil(double now, double deadline) {
    return std::max(0.0, std::ceil((deadline - now) * 1e6) / 1e6);
}

}  // namespace

// Everything of a capture that runs: built, used and destroyed on the capture queue, the owner's
// frame sink included. The tasks and handlers it hands out refer to it plainly: the owner's tasks
// are posted before the teardown (stop() hands the pipeline to it), and its timer and backend end
// in that teardown, after which neither calls anything. Frames go from here to the sink, on this
// queue; only the start's outcome and a failure go to the owner's thread.
class ScreenCapture::Pipeline final : public CaptureSequence {
public:
    Pipeline(const CaptureEnvironment& environment, const CaptureSettings& settings, CaptureCallbacks reports,
             std::shared_ptr<TaskQueue> queue)
        : loop_(environment.loop),
          backends_(environment.backends),
          jpeg_(environment.jpeg),
          sessions_(environment.sessions),
          queue_(std::move(queue)),
          credit_(settings.creditLimit),
          pacing_(settings.video ? settings.minimumInterval : imageCaptureInterval),
          phase_(pacing_.interval),
          keepAlive_(environment.keepAlive),
          frameAck_(settings.frameAck),
          video_(settings.video),
          quality_(settings.quality),
          showsCursor_(settings.showsCursor),
          sink_(std::move(reports.sink)),
          failure_(std::move(reports.failure)) {}

    // The teardown: the backend stops; the timer, the encoder and the sink go. The backend is let
    // go of here, while what it belongs to (keepAlive_) is still held.
    ~Pipeline() override {
        pacingTimer_.reset();
        refineTimer_.reset();
        if (backend_) std::exchange(backend_, nullptr)->stop();
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void start();
    void releaseFrame(std::size_t count) override {
        credit_.returnCredits(count);
        produce();
    }
    std::shared_ptr<TaskQueue> queue() override { return queue_; }
    void adapt(const StreamTarget& target) override;
    void requestKeyFrame() override {
        if (encoder_) encoder_->requestKeyFrame();
    }
    // Posted to the owner's thread, where the reporting lifetime decides.
    template <typename Report>
    void report(Report report) {
        loop_.post(std::move(report));
    }

private:
    void produce(std::optional<double> dueAt = std::nullopt);
    void comeBackAt(double now, double deadline);
    void encodeJpeg(const PixelBuffer& picture);
    // `refinement`: the picture encoded last, again, made sharper.
    void encodeVideo(const PixelBuffer& picture, double now, bool refinement = false);
    // A still screen's picture made sharper, frame by frame, while the encoder can, each frame
    // paced and paid for with a credit like any other; a change ends it.
    void refine();
    // Refines the picture encoded last `wait` seconds from `now`, if it can be.
    void refineLater(double now, double wait);
    void refineAt(double now, double at);
    // Ends the capture and reports the failure; once, as the backend goes with the first call.
    void fail();

    MainLoop& loop_;
    CaptureBackendFactory& backends_;
    JpegEncoder& jpeg_;
    CompressionSessionFactory& sessions_;
    const std::shared_ptr<TaskQueue> queue_;

    std::shared_ptr<CaptureBackend> backend_;  // none before the start and after a failure
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<Timer> pacingTimer_;  // brings produce() back when the pacing allows
    std::unique_ptr<Timer> refineTimer_;  // brings refine() back
    bool refining_ = false;               // the picture encoded last is to be made sharper
    FrameCredit credit_;
    VideoPacing pacing_;
    PacingPhase phase_;
    bool changed_ = false;  // a change waits for its picture
    int jpegQuality_ = jpegQualities[0];  // tried first

    const std::shared_ptr<const void> keepAlive_;
    const bool frameAck_;
    const bool video_;
    const StreamQuality quality_;
    const bool showsCursor_;
    const std::shared_ptr<FrameSink> sink_;
    const std::function<void()> failure_;  // bound to the owner's reporting lifetime
};

void ScreenCapture::Pipeline::start() {
    auto backend = backends_.makeBackend();
    const auto display = backend->mainDisplaySize();
    if (!display) throw HostError("无法找到主显示器。");
    const PictureSize size = dimensions(quality_, display->width, display->height);
    CaptureOptions options;
    options.width = size.width;
    options.height = size.height;
    options.minimumInterval = video_ ? settings(quality_).videoCaptureInterval : imageCaptureInterval;
    options.showsCursor = showsCursor_;
    options.planar = video_;

    if (video_) {
        encoder_ = std::make_unique<VideoEncoder>(sessions_, size.width, size.height, quality_,
                                                  VideoWire::headerSize);
    }
    if (sink_) sink_->attach(*this);
    // Held from now on, so that the teardown stops it even when its start throws.
    backend_ = std::move(backend);
    backend_->start(
        options, queue_,
        [this] {
            phase_.changed(loop_.uptime());
            changed_ = true;
            refining_ = false;
            refineTimer_.reset();
            produce();
        },
        [this] { fail(); });
}

void ScreenCapture::Pipeline::adapt(const StreamTarget& target) {
    if (target.frameInterval > 0) {
        pacing_.interval = target.frameInterval;
        phase_.interval = target.frameInterval;
    }
    if (video_ && encoder_ && target.bitsPerSecond > 0) {
        encoder_->setRate(target.bitsPerSecond, 1 / pacing_.interval);
    }
    if (!video_ && target.jpegQuality > 0) jpegQuality_ = target.jpegQuality;
}

void ScreenCapture::Pipeline::produce(std::optional<double> dueAt) {
    if (!changed_) {
        refine();
        return;
    }
    if (!backend_) return;
    // A pacing timer wakes up a little after its deadline. Counted from the wake-up, every paced
    // encode would come that little later than the one before, and a screen changing at the
    // pacing rate would see its pictures wait longer and longer; counted from the deadline, the
    // encodes keep their rhythm, still one whole interval apart.
    const double now = dueAt ? std::min(*dueAt, loop_.uptime()) : loop_.uptime();
    if (!pacing_.due(now)) {
        if (!pacing_.lastEncodedAt) return;  // no time to pace by
        comeBackAt(now, *pacing_.lastEncodedAt + pacing_.interval);
        return;
    }
    // Without a credit the picture waits for the controller: release() comes back.
    if (credit_.available() < 1) return;
    if (dueAt) {
        if (const auto until = phase_.letPass(now)) {
            comeBackAt(now, *until);
            return;
        }
    }

    // The picture is taken now, for this frame.
    auto taken = backend_->takePicture();
    changed_ = false;
    pacingTimer_.reset();  // a slot let pass that this take makes moot
    if (!taken) {
        fail();
        return;
    }
    const bool fresh = taken->status == CaptureStatus::complete && taken->picture;
    phase_.taken(now, dueAt && fresh);
    // A change that left no trace (drawn over with the same pixels, or outside the display): the
    // picture encoded last is still the one shown, and still to be made sharper.
    if (!fresh) {
        if (video_) refineLater(now, stillBeforeRefining);
        return;
    }
    if (!pacing_.take(now, true, credit_)) return;
    if (video_) {
        encodeVideo(*taken->picture, now);
    } else {
        encodeJpeg(*taken->picture);
    }
}

void ScreenCapture::Pipeline::comeBackAt(double now, double deadline) {
    if (pacingTimer_) return;
    const double wait = waitUntil(now, deadline);
    pacingTimer_ = queue_->schedule(wait, false, [this, deadline = now + wait] {
        const auto fired = std::move(pacingTimer_);
        produce(deadline);
    });
}

void ScreenCapture::Pipeline::encodeVideo(const PixelBuffer& picture, double now, bool refinement) {
    auto encoded = refinement ? encoder_->refine(picture, now) : encoder_->encode(picture, now);
    if (!encoded) {
        fail();
        return;
    }
    if (sink_) {
        if (encoded->configuration) sink_->configured(*encoded->configuration);
        sink_->frame({std::move(encoded->frame.bytes), encoded->frame.headroom, encoded->frame.keyFrame});
    }
    if (!backend_) return;  // the sink ended the capture
    refineLater(now, refinement ? pacing_.interval : stillBeforeRefining);
}

void ScreenCapture::Pipeline::refineLater(double now, double wait) {
    refining_ = encoder_ && encoder_->refinable();
    refineTimer_.reset();
    if (refining_) refineAt(now, now + wait);
}

void ScreenCapture::Pipeline::refine() {
    // A pending change goes first; the timer's time has not come; no credit: release() comes back.
    if (!refining_ || changed_ || !backend_ || refineTimer_ || credit_.available() < 1) return;
    const double now = loop_.uptime();
    if (!pacing_.due(now)) {
        refineAt(now, *pacing_.lastEncodedAt + pacing_.interval);
        return;
    }
    // The second before leaves no room: another slot.
    if (!encoder_->refinementFits(now)) {
        refineAt(now, now + pacing_.interval);
        return;
    }
    auto taken = backend_->takePicture();
    if (!taken) {
        fail();
        return;
    }
    if (!taken->picture) {
        refining_ = false;
        return;
    }
    // A change whose report is still on its way is encoded as the change it is.
    const bool fresh = taken->status == CaptureStatus::complete;
    if (fresh) phase_.taken(now, false);
    if (!pacing_.take(now, true, credit_)) return;
    encodeVideo(*taken->picture, now, !fresh);
}

void ScreenCapture::Pipeline::refineAt(double now, double at) {
    const double wait = waitUntil(now, at);
    refineTimer_ = queue_->schedule(wait, false, [this] {
        const auto fired = std::move(refineTimer_);
        refine();
    });
}

void ScreenCapture::Pipeline::encodeJpeg(const PixelBuffer& picture) {
    // An image packet spends 8 of the message's bytes on the sequence number.
    const std::size_t limit = frameAck_ ? FrameWire::maximumPicture : maximumBinaryMessage;
    std::optional<std::vector<std::uint8_t>> file;
    // The quality the path allows, then the coarser ones of the ladder until the picture fits.
    std::vector<int> qualities{jpegQuality_};
    for (const int quality : jpegQualities) {
        if (quality < jpegQuality_) qualities.push_back(quality);
    }
    for (const int quality : qualities) {
        auto jpeg = jpeg_.encode(picture, quality);
        if (jpeg && jpeg->size() <= limit) {
            file = std::move(jpeg);
            break;
        }
    }
    if (!file) {
        fail();
        return;
    }
    CapturedFrame frame;
    frame.headroom = frameAck_ ? FrameWire::headerSize : 0;
    frame.bytes.reserve(frame.headroom + file->size());
    frame.bytes.assign(frame.headroom, '\0');
    frame.bytes.append(file->begin(), file->end());
    if (sink_) sink_->frame(std::move(frame));
}

void ScreenCapture::Pipeline::fail() {
    if (!backend_) return;
    pacingTimer_.reset();
    refineTimer_.reset();
    refining_ = false;
    encoder_.reset();
    std::exchange(backend_, nullptr)->stop();
    if (failure_) report(failure_);
}

ScreenCapture::ScreenCapture(const CaptureEnvironment& environment, const CaptureSettings& settings,
                             CaptureCallbacks callbacks)
    : queue_(environment.queues.makeQueue(captureQueueLabel)), loop_(environment.loop) {
    reporting_.emplace();
    // Every report to the owner is checked on the owner's thread against the reporting lifetime.
    if (callbacks.failure) callbacks.failure = reporting_->bind(std::move(callbacks.failure));
    pipeline_ = std::make_unique<Pipeline>(environment, settings, std::move(callbacks), queue_);
}

ScreenCapture::~ScreenCapture() {
    stop();
}

void ScreenCapture::start(std::function<void(bool started)> done) {
    if (!pipeline_) return;
    queue_->post([pipeline = pipeline_.get(), done = reporting_->bind(std::move(done))]() mutable {
        bool started = true;
        try {
            pipeline->start();
        } catch (...) {
            started = false;
        }
        pipeline->report([done = std::move(done), started]() mutable { done(started); });
    });
}

void ScreenCapture::startCapturing() {
    if (!pipeline_) throw CaptureCancelled();
    pipeline_->start();
}

void ScreenCapture::stop() {
    reporting_.reset();
    if (!pipeline_) return;
    // The teardown is the pipeline's destruction, on its queue.
    queue_->post([pipeline = std::shared_ptr<Pipeline>(std::move(pipeline_))]() mutable { pipeline.reset(); });
}

void ScreenCapture::post(std::function<void()> task) {
    if (!pipeline_) return;
    queue_->post(std::move(task));
}

std::unique_ptr<CaptureFactory> ScreenCapturePipelines::forDesktop(DesktopEnvironment& desktop) {
    auto backends = desktop.captureBackends();
    return std::make_unique<ScreenCaptureFactory>(CaptureEnvironment{loop_, queues_, *backends, jpeg_, sessions_, backends});
}

std::shared_ptr<Capture> ScreenCaptureFactory::makeCapture(const CaptureSettings& settings,
                                                           CaptureCallbacks callbacks) {
    return std::make_shared<ScreenCapture>(environment_, settings, std::move(callbacks));
}

}  // namespace rh
