#include "platform/linux/wayland/wayland_desktop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/lifetime.h"
#include "platform/linux/picture/pictures.h"
#include "platform/linux/wayland/pipewire_frames.h"
#include "platform/linux/wayland/portal_event_poster.h"
#include "platform/linux/wayland/stream_pictures.h"

namespace rh {
namespace {

constexpr std::int32_t shiftKey = 42;  // KEY_LEFTSHIFT

// One capture of the shared monitor: its own PipeWire connection, whose frames wake the capture
// queue as they come (a queue that cannot watch descriptors polls on a timer instead). The
// compositor pushes frames; the newest is kept until the owner takes it, and its arrival is
// reported as a change: once after a take, and once more if another frame comes before the next.
class WaylandCapture final : public CaptureBackend {
public:
    WaylandCapture(int fd, PortalSession::Stream stream) : session_(std::make_shared<Session>(fd, stream)) {}
    ~WaylandCapture() override { stop(); }

    std::optional<DisplaySize> mainDisplaySize() override {
        return DisplaySize{session_->stream.width, session_->stream.height};
    }

    void start(const CaptureOptions& options, std::shared_ptr<TaskQueue> queue, ChangeHandler changed,
               StopHandler stopped) override {
        if (options.width <= 0 || options.height <= 0) throw std::runtime_error("no picture size");
        std::lock_guard guard(session_->lock);
        if (session_->started) throw std::logic_error("the capture was started before");
        session_->started = true;
        if (session_->stopped) return;
        session_->options = options;
        session_->queue = std::move(queue);
        session_->changed = std::move(changed);
        session_->stoppedHandler = std::move(stopped);
        const std::weak_ptr<Session> weak = session_;
        session_->watch = session_->queue->watchReadable(session_->frames.changes(), [weak] {
            if (auto self = weak.lock()) self->look();
        });
        // The first picture is due at once.
        session_->arm(0);
    }

    std::optional<CapturedPicture> takePicture() override { return session_->take(); }

    void stop() override {
        std::unique_ptr<Timer> timer;
        std::unique_ptr<DescriptorWatch> watch;
        {
            std::lock_guard guard(session_->lock);
            session_->stopped = true;
            timer = std::move(session_->timer);
            watch = std::move(session_->watch);
        }
        // Waits for a look under way on the queue, unless this is that look.
        timer.reset();
        watch.reset();
    }

private:
    struct Session : std::enable_shared_from_this<Session> {
        Session(int fd, PortalSession::Stream shared) : frames(fd, shared.node), stream(shared) {}

        // Under `lock`.
        void arm(double seconds) {
            timer = queue->schedule(seconds, false, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->poll();
            });
        }

        // On the queue: reports a frame that came since the last take, unless it was reported.
        void look() {
            frames.clearChanges();
            if (frames.ended()) {
                {
                    std::lock_guard guard(lock);
                    if (stopped) return;
                    stopped = true;
                }
                stoppedHandler();
                return;
            }
            const std::uint64_t newest = frames.latest(options.showsCursor);
            const bool fresh = newest != 0 && newest != seen && newest != noticed;
            if (!reportedFirst || (fresh && reports < 2)) {
                reportedFirst = true;
                noticed = newest;
                ++reports;
                changed();
            }
        }

        // The timer: the first look, and every look of a queue that cannot watch the frames.
        void poll() {
            using Clock = std::chrono::steady_clock;
            const auto began = Clock::now();
            look();
            const double spent = std::chrono::duration<double>(Clock::now() - began).count();
            std::lock_guard guard(lock);
            if (!stopped && !watch) arm(std::max(0.0, options.minimumInterval - spent));
        }

        // On the queue.
        std::optional<CapturedPicture> take() {
            if (frames.ended()) return std::nullopt;
            std::shared_ptr<PixelBuffer> fresh;
            frames.readNewest(
                seen, options.showsCursor,
                [&](const std::uint8_t* pixels, int stride, int width, int height, const StreamCursor* cursor) {
                    if (options.planar && width == options.width && height == options.height &&
                        width % 2 == 0 && height % 2 == 0) {
                        // For an encoder: converted at once, without a copy of the frame, into
                        // the last picture when nobody else holds it any more.
                        fresh = last && last.use_count() == 1 ? std::move(last) : pool->take(width, height);
                        planarFrame(pixels, stride, width, height, cursor, *fresh);
                        return;
                    }
                    fresh = pool->take(options.width, options.height);
                    scalePicture(pixels, stride, width, height, *fresh);
                    if (cursor) {
                        const int x = static_cast<int>(std::lround(1.0 * cursor->x * options.width / width));
                        const int y = static_cast<int>(std::lround(1.0 * cursor->y * options.height / height));
                        drawStreamCursor(*cursor, x, y, *fresh);
                    }
                });
            reports = 0;
            if (!fresh) return CapturedPicture{last, CaptureStatus::idle};
            // The compositor's damage only tells whether a frame changed at all: a new picture
            // counts as changed everywhere.
            fresh->serial = ++pictures;
            fresh->changed = {PixelRect{0, 0, fresh->width, fresh->height}};
            last = std::move(fresh);
            return CapturedPicture{last, CaptureStatus::complete};
        }

        PipeWireFrames frames;
        const PortalSession::Stream stream;
        std::shared_ptr<PicturePool> pool = std::make_shared<PicturePool>();
        // The capture queue only.
        std::uint64_t seen = 0;     // the frame of the last take
        std::uint64_t noticed = 0;  // the frame of the last report
        int reports = 0;            // since the last take
        std::shared_ptr<PixelBuffer> last;
        std::uint64_t pictures = 0;
        bool reportedFirst = false;
        std::mutex lock;  // guards the fields below
        bool started = false;
        bool stopped = false;
        CaptureOptions options;
        std::unique_ptr<Timer> timer;
        std::unique_ptr<DescriptorWatch> watch;
        std::shared_ptr<TaskQueue> queue;
        ChangeHandler changed;
        StopHandler stoppedHandler;
    };

    std::shared_ptr<Session> session_;
};

class WaylandCaptureFactory final : public CaptureBackendFactory {
public:
    explicit WaylandCaptureFactory(std::shared_ptr<PortalSession> session) : session_(std::move(session)) {}

    std::shared_ptr<CaptureBackend> makeBackend() override {
        const auto stream = session_->stream();
        if (session_->state() != PortalSession::State::ready || !stream) {
            throw std::runtime_error("the desktop portal has not granted screen sharing");
        }
        return std::make_shared<WaylandCapture>(session_->openPipeWireRemote(), *stream);
    }

private:
    std::shared_ptr<PortalSession> session_;
};

class WaylandDesktop final : public DesktopEnvironment, private RemoteDesktopInput {
public:
    WaylandDesktop(MainLoop& loop, Preferences& prefs, const PortalOffer& offer)
        : prefs_(prefs), offer_(offer) {
        if (!offer.usable()) return;
        PortalSession::Options options;
        options.cursorAsMetadata = offer.metadataCursor || !offer.embeddedCursor;
        options.persist = offer.persists();
        if (options.persist) options.restoreToken = prefs.textValue(restoreTokenKey);
        session_ = std::make_shared<PortalSession>(loop, options, lifetime_.bind([this] { changed(); }));
        backends_ = std::make_shared<WaylandCaptureFactory>(session_);
    }

    ~WaylandDesktop() override {
        // The modifiers held for a key go up while the session can still send it.
        events_.reset();
    }

    bool asksOwner() const override { return true; }
    DesktopAccess access() const override {
        if (!session_) return DesktopAccess::unavailable;
        switch (session_->state()) {
            case PortalSession::State::asking:
                return DesktopAccess::asking;
            case PortalSession::State::ready:
                return DesktopAccess::granted;
            case PortalSession::State::refused:
                return DesktopAccess::refused;
            case PortalSession::State::failed:
            case PortalSession::State::closed:
                break;
        }
        return DesktopAccess::failed;
    }
    bool remembersAccess() const override { return offer_.persists(); }
    std::string failure() const override {
        if (!session_) return "the desktop portal offers no screen casting and remote desktop";
        return session_->failure();
    }
    void watchAccess(std::function<void()> changed) override { watcher_ = std::move(changed); }

    std::shared_ptr<CaptureBackendFactory> captureBackends() override { return backends_; }
    EventPoster& events() override { return *events_; }
    std::string kind() const override { return "Wayland"; }

private:
    void changed() {
        if (session_->state() == PortalSession::State::ready) {
            const std::string token = session_->restoreToken();
            if (offer_.persists() && !token.empty()) prefs_.setText(restoreTokenKey, token);
            // The compositor makes its virtual keyboard and pointer on the first event each is
            // sent, and a client learns of them only after that: the first events would be lost
            // to it. A Shift tap and a motion by nothing make both now, long before a controller's
            // first key or click.
            session_->keyboardKeycode(shiftKey, true);
            session_->keyboardKeycode(shiftKey, false);
            session_->pointerMotionRelative(0, 0);
        }
        if (watcher_) watcher_();
    }

    bool pointerMotion(double x, double y) override { return session_ && session_->pointerMotion(x, y); }
    bool pointerButton(std::int32_t button, bool pressed) override {
        return session_ && session_->pointerButton(button, pressed);
    }
    bool pointerAxisSteps(std::int32_t steps) override {
        return session_ && session_->pointerAxisSteps(steps);
    }
    bool keyboardKeycode(std::int32_t key, bool pressed) override {
        return session_ && session_->keyboardKeycode(key, pressed);
    }
    bool keyboardKeysym(std::uint32_t keysym, bool pressed) override {
        return session_ && session_->keyboardKeysym(keysym, pressed);
    }
    std::optional<DisplayRect> streamBounds() const override {
        const auto stream = session_ ? session_->stream() : std::nullopt;
        if (!stream) return std::nullopt;
        return DisplayRect{0, 0, static_cast<double>(stream->width), static_cast<double>(stream->height)};
    }

    Preferences& prefs_;
    const PortalOffer offer_;
    std::shared_ptr<PortalSession> session_;
    std::shared_ptr<CaptureBackendFactory> backends_;
    std::unique_ptr<PortalEventPoster> events_ =
        std::make_unique<PortalEventPoster>(static_cast<RemoteDesktopInput&>(*this));
    std::function<void()> watcher_;
    Lifetime lifetime_;
};

}  // namespace

std::unique_ptr<DesktopEnvironment> makeWaylandDesktop(MainLoop& loop, Preferences& prefs,
                                                       const PortalOffer& offer) {
    return std::make_unique<WaylandDesktop>(loop, prefs, offer);
}

}  // namespace rh
