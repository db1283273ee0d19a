#include "video/screen_capture.h"

#include <algorithm>
#include <cmath>
#include <future>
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

}  // namespace

ScreenCapture::ScreenCapture(const CaptureEnvironment& environment, const CaptureSettings& settings,
                             CaptureCallbacks callbacks)
    : loop_(environment.loop),
      backends_(environment.backends),
      jpeg_(environment.jpeg),
      sessions_(environment.sessions),
      queue_(environment.queues.makeQueue(captureQueueLabel)),
      credit_(settings.creditLimit),
      pacing_(settings.video ? settings.minimumInterval : imageCaptureInterval),
      phase_(pacing_.interval),
      keepAlive_(environment.keepAlive),
      frameAck_(settings.frameAck),
      video_(settings.video),
      quality_(settings.quality),
      showsCursor_(settings.showsCursor),
      callbacks_(std::move(callbacks)) {}

ScreenCapture::~ScreenCapture() = default;

void ScreenCapture::start(std::function<void(bool started)> done) {
    queue_->post([self = shared_from_this(), done = std::move(done)]() mutable {
        bool started = true;
        try {
            self->startCapturing();
        } catch (...) {
            started = false;
        }
        self->loop_.post([done = std::move(done), started] {
            if (done) done(started);
        });
    });
}

void ScreenCapture::startCapturing() {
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
        runOnQueue([&] {
            if (isStopped()) throw CaptureCancelled();
            const std::weak_ptr<ScreenCapture> weak = weak_from_this();
            MainLoop* main = &loop_;
            encoder_ = VideoEncoder::create(
                sessions_, size.width, size.height, quality_, queue_,
                [weak, main](std::optional<VideoConfiguration> configuration, std::vector<std::uint8_t> unit,
                             bool keyFrame) {
                    main->post([weak, configuration = std::move(configuration), unit = std::move(unit),
                                keyFrame]() mutable {
                        const auto self = weak.lock();
                        if (!self || self->isStopped()) return;
                        if (configuration && self->callbacks_.configuration) {
                            self->callbacks_.configuration(*configuration);
                        }
                        if (self->callbacks_.frame) self->callbacks_.frame(std::move(unit), keyFrame);
                    });
                },
                [weak] {
                    if (const auto self = weak.lock()) self->fail();
                });
        });
    }

    {
        std::lock_guard guard(lock_);
        if (stopped_) throw CaptureCancelled();
        stream_ = backend;
    }
    const std::weak_ptr<ScreenCapture> weak = weak_from_this();
    backend->start(
        options, queue_,
        [weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->phase_.changed(self->loop_.uptime());
            self->changed_ = true;
            self->produce();
        },
        [weak] {
            // A stop after our own is expected; fail() ignores it.
            if (const auto self = weak.lock()) self->fail();
        });
    if (isStopped()) {
        backend->stop();
        throw CaptureCancelled();
    }
}

void ScreenCapture::produce(std::optional<double> dueAt) {
    if (!changed_) return;
    std::shared_ptr<CaptureBackend> stream;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        stream = stream_;
    }
    if (!stream || (video_ && !encoder_)) return;
    // A pacing timer wakes up a little after its deadline. Counted from the wake-up, every paced
    // encode would come that little later than the one before, and a screen changing at the
    // pacing rate would see its pictures wait longer and longer; counted from the deadline, the
    // encodes keep their rhythm, still one whole interval apart.
    const double now = dueAt ? std::min(*dueAt, loop_.uptime()) : loop_.uptime();
    if (pacing_.stopped) return;
    if (!pacing_.due(now)) {
        if (!pacing_.lastEncodedAt) return;  // no time to pace by
        comeBackAt(now, *pacing_.lastEncodedAt + pacing_.interval);
        return;
    }
    // Without a credit the picture waits for the controller: releaseFrame() comes back.
    if (credit_.available() < 1) return;
    if (dueAt) {
        if (const auto until = phase_.letPass(now)) {
            comeBackAt(now, *until);
            return;
        }
    }

    // The picture is taken now, for this frame.
    auto taken = stream->takePicture();
    changed_ = false;
    std::unique_ptr<Timer> stale;  // a slot let pass that this take makes moot
    {
        std::lock_guard guard(lock_);
        stale = std::move(pacingTimer_);
    }
    if (!taken) {
        fail();
        return;
    }
    const bool fresh = taken->status == CaptureStatus::complete && taken->picture;
    phase_.taken(now, dueAt && fresh);
    // A change that left no trace (drawn over with the same pixels, or outside the display).
    if (!fresh) return;
    if (!pacing_.take(now, true, credit_)) return;
    if (video_) {
        // The encoder's failure may stop the capture and let go of the encoder meanwhile.
        const auto encoder = encoder_;
        encoder->encode(std::move(taken->picture), now);
    } else {
        encodeJpeg(*taken->picture);
    }
}

void ScreenCapture::comeBackAt(double now, double deadline) {
    // Rounded up to the microsecond, so that the pacing allows it when the timer comes.
    const double wait = std::max(0.0, std::ceil((deadline - now) * 1e6) / 1e6);
    std::lock_guard guard(lock_);
    if (stopped_ || pacingTimer_) return;
    pacingTimer_ = queue_->schedule(wait, false, [weak = weak_from_this(), deadline = now + wait] {
        const auto self = weak.lock();
        if (!self) return;
        std::unique_ptr<Timer> fired;
        {
            std::lock_guard timerGuard(self->lock_);
            fired = std::move(self->pacingTimer_);
        }
        self->produce(deadline);
    });
}

void ScreenCapture::encodeJpeg(const PixelBuffer& picture) {
    // An image packet spends 8 of the message's bytes on the sequence number.
    const std::size_t limit = frameAck_ ? FrameWire::maximumPicture : maximumBinaryMessage;
    std::optional<std::vector<std::uint8_t>> frame;
    for (const int quality : jpegQualities) {
        auto jpeg = jpeg_.encode(picture, quality);
        if (jpeg && jpeg->size() <= limit) {
            frame = std::move(jpeg);
            break;
        }
    }
    if (!frame) {
        fail();
        return;
    }
    loop_.post([weak = weak_from_this(), bytes = std::move(*frame)]() mutable {
        const auto self = weak.lock();
        if (!self || self->isStopped()) return;
        if (self->callbacks_.frame) self->callbacks_.frame(std::move(bytes), std::nullopt);
    });
}

void ScreenCapture::stop() {
    halt();
}

bool ScreenCapture::halt() {
    credit_.stop();
    bool first = false;
    std::shared_ptr<CaptureBackend> stream;
    std::unique_ptr<Timer> timer;
    {
        std::lock_guard guard(lock_);
        first = !stopped_;
        stopped_ = true;
        stream = std::move(stream_);
        timer = std::move(pacingTimer_);
    }
    timer.reset();
    // Stopping the backend waits for a take under way, unless it runs on the capture queue.
    queue_->post([weak = weak_from_this(), stream] {
        if (stream) stream->stop();
        const auto self = weak.lock();
        if (!self) return;
        self->pacing_.stopped = true;
        if (self->encoder_) self->encoder_->stop();
        self->encoder_.reset();
    });
    return first;
}

void ScreenCapture::fail() {
    if (!halt()) return;
    loop_.post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (self && self->callbacks_.failure) self->callbacks_.failure();
    });
}

void ScreenCapture::releaseFrame(std::size_t count) {
    credit_.returnCredits(count);
    queue_->post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->produce();
    });
}

bool ScreenCapture::isStopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

void ScreenCapture::runOnQueue(const std::function<void()>& work) {
    if (queue_->isCurrent()) {
        work();
        return;
    }
    // Only the task holds the promise: a queue that drops the task breaks it instead of leaving
    // this thread waiting.
    auto promise = std::make_shared<std::promise<void>>();
    auto finished = promise->get_future();
    queue_->post([promise = std::move(promise), &work] {
        try {
            work();
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    finished.get();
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
