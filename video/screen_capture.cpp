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
constexpr const char* startQueueLabel = "com.velmorasolen.remote.host.capture.start";

}  // namespace

ScreenCapture::ScreenCapture(const CaptureEnvironment& environment, const CaptureSettings& settings,
                             CaptureCallbacks callbacks)
    : loop_(environment.loop),
      backends_(environment.backends),
      jpeg_(environment.jpeg),
      sessions_(environment.sessions),
      queue_(environment.queues.makeQueue(captureQueueLabel)),
      startQueue_(environment.queues.makeQueue(startQueueLabel)),
      credit_(settings.creditLimit),
      videoPacing_(settings.minimumInterval),
      keepAlive_(environment.keepAlive),
      frameAck_(settings.frameAck),
      video_(settings.video),
      quality_(settings.quality),
      showsCursor_(settings.showsCursor),
      callbacks_(std::move(callbacks)) {}

ScreenCapture::~ScreenCapture() = default;

void ScreenCapture::start(std::function<void(bool started)> done) {
    startQueue_->post([self = shared_from_this(), done = std::move(done)]() mutable {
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
            auto timer = armVideoTimer(videoPacing_.interval);
            std::lock_guard guard(lock_);
            if (!stopped_) videoTimer_ = std::move(timer);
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
        [weak](std::shared_ptr<const PixelBuffer> picture, CaptureStatus status) {
            if (const auto self = weak.lock()) self->handlePicture(std::move(picture), status);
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

void ScreenCapture::handlePicture(std::shared_ptr<const PixelBuffer> picture, CaptureStatus status) {
    // Idle reports repeat an old picture: they never reach the encoder or the JPEG path.
    if (status != CaptureStatus::complete || !picture) return;
    if (video_) {
        {
            std::lock_guard guard(lock_);
            if (stopped_) return;
            latestPixel_ = std::move(picture);
        }
        encodeLatestVideoFrame();
        return;
    }
    if (isStopped() || !credit_.takeOne()) return;
    encodeJpeg(*picture);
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

void ScreenCapture::encodeLatestVideoFrame() {
    std::shared_ptr<const PixelBuffer> picture;
    {
        std::lock_guard guard(lock_);
        if (!stopped_) picture = latestPixel_;
    }
    if (!encoder_) return;
    const double now = loop_.uptime();
    if (!videoPacing_.take(now, picture != nullptr, credit_)) return;
    // The encoder's failure may stop the capture and let go of the encoder meanwhile.
    const auto encoder = encoder_;
    encoder->encode(std::move(picture), now);
    // The next tick comes a whole interval after this encode began. The encoder may have worked
    // synchronously meanwhile, and counting from its end would stretch every interval by the
    // encode's duration. Rounded up to the microsecond, so the tick never comes early for the
    // pacing.
    const double untilNext = std::ceil((now + videoPacing_.interval - loop_.uptime()) * 1e6) / 1e6;
    // latestPixel_ stays: the next tick encodes the newest picture again if nothing newer came.
    std::lock_guard guard(lock_);
    if (videoTimer_) videoTimer_ = armVideoTimer(std::max(0.0, untilNext));
}

void ScreenCapture::videoTick() {
    {
        std::lock_guard guard(lock_);
        if (!videoTimer_) return;
        videoTimer_ = armVideoTimer(videoPacing_.interval);
    }
    encodeLatestVideoFrame();
}

std::unique_ptr<Timer> ScreenCapture::armVideoTimer(double seconds) {
    return queue_->schedule(seconds, false, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->videoTick();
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
        latestPixel_.reset();
        stream = std::move(stream_);
        timer = std::move(videoTimer_);
    }
    timer.reset();
    queue_->post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        self->videoPacing_.stopped = true;
        if (self->encoder_) self->encoder_->stop();
        self->encoder_.reset();
    });
    // Stopping the backend waits for a capture under way; that is the start queue's business.
    if (stream) startQueue_->post([stream] { stream->stop(); });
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
