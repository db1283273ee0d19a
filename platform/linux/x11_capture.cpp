/*
 * Reads the main display's part of an X11 screen as BGRX pixels, draws the cursor over them,
 * scales the result and hands it on as a shared picture. prepare() has to come before capture():
 * it fixes the area, picks shared memory or reads through the connection, and sets up damage
 * tracking. capture() then asks whether the screen or the cursor changed, and gives the previous
 * picture again as idle when neither did. The backend at the end repeats this on a task queue,
 * through a session that a running capture keeps alive and whose lock settles races between
 * starting, stopping and re-arming.
 */
#include "platform/linux/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/linux/x_display.h"
#include "platform/linux/x_error_trap.h"

namespace rh {
namespace {

struct XFreeDeleter {
    void operator()(void* data) const { XFree(data); }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// XDestroyImage frees the pixels together with the structure. That suits images from XGetImage,
// but not one whose data lies in a shared memory segment.
struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Edges that merely touch do not count: with an area 100 wide at x 0, a rectangle starting at x
// 100 is outside.
bool intersects(const XRectangle& r, const Rect& area) {
    return r.x < area.x + area.width && area.x < r.x + r.width && r.y < area.y + area.height &&
           area.y < r.y + r.height;
}

// Pixels the rest of the host can use as they are: 32 bits, B, G, R, X in memory order.
bool isBgrx(const XImage& image) {
    // The masks apply to the pixel read as a number. With the least significant byte first, mask
    // 0xff (blue) is byte 0, 0xff00 (green) byte 1 and 0xff0000 (red) byte 2.
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
           image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// A shared memory segment attached on both sides, with the XImage that describes it. The segment
// is private to this user (0600) and marked for removal as soon as the server has attached, so it
// disappears with the last of the two.
class SharedImage {
public:
    // Nothing when the server cannot share memory with us (another machine, the extension off,
    // or an attach refused); the caller then reads pixels through the connection.
    static std::unique_ptr<SharedImage> create(Display* display, Visual* visual, int depth, int width,
                                               int height) {
        // The object owns each piece from the moment it exists, so every early return below cleans
        // up through the destructor, which copes with a half-built state.
        std::unique_ptr<SharedImage> shared(new SharedImage(display));
        // The image is made without data because the segment's size depends on the bytes_per_line
        // chosen here. Xlib keeps the pointer to info_ in the image, so this object must not move
        // afterwards; it lives on the heap and cannot be copied.
        shared->image_ =
            XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shared->info_,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!shared->image_) return nullptr;
        // Rows may be padded, so the size comes from bytes_per_line: 1920 by 1080 at 7680 bytes a
        // row takes 8,294,400 bytes.
        const auto size =
            static_cast<std::size_t>(shared->image_->bytes_per_line) * static_cast<std::size_t>(height);
        shared->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shared->info_.shmid < 0) return nullptr;
        void* address = shmat(shared->info_.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) return nullptr;
        shared->info_.shmaddr = static_cast<char*>(address);
        shared->image_->data = shared->info_.shmaddr;
        // The server writes the screen's pixels into the segment, so it needs more than read
        // access.
        shared->info_.readOnly = False;
        {
            // XShmAttach only tells whether the request was sent. A refusal arrives later as a
            // protocol error, hence the round trip before the result is believed.
            XErrorTrap trap(display);
            const bool sent = XShmAttach(display, &shared->info_);
            shared->attached_ = sent && trap.syncAndTakeError() == 0;
        }
        // This comes after the round trip, when the server has attached or refused, and runs in
        // both cases so that a refused segment does not stay behind in the system.
        shared->removeSegment();
        if (!shared->attached_) return nullptr;
        return shared;
    }

    // The server detaches first, and the sync makes sure it has done so before the memory is
    // unmapped on this side.
    ~SharedImage() {
        if (attached_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
        }
        if (image_) {
            image_->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image_);
        }
        if (info_.shmaddr) shmdt(info_.shmaddr);
        removeSegment();
    }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    XImage& image() { return *image_; }
    const XImage& image() const { return *image_; }
    XShmSegmentInfo& info() { return info_; }

private:
    // Zero is a valid segment id, so -1 stands for none.
    explicit SharedImage(Display* display) : display_(display) { info_.shmid = -1; }

    // Clearing the id makes a second call harmless: create() calls this once the server has
    // answered, and the destructor calls it again.
    void removeSegment() {
        if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);
        info_.shmid = -1;
    }

    Display* display_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

// Server-side resources that die with the connection but are released early when it lives on.
class DamageHandle {
public:
    DamageHandle(Display* display, Damage damage) : display_(display), damage_(damage) {}
    ~DamageHandle() { XDamageDestroy(display_, damage_); }
    DamageHandle(const DamageHandle&) = delete;
    DamageHandle& operator=(const DamageHandle&) = delete;
    Damage get() const { return damage_; }

private:
    Display* display_;
    Damage damage_;
};

class RegionHandle {
public:
    RegionHandle(Display* display, XserverRegion region) : display_(display), region_(region) {}
    ~RegionHandle() { XFixesDestroyRegion(display_, region_); }
    RegionHandle(const RegionHandle&) = delete;
    RegionHandle& operator=(const RegionHandle&) = delete;
    XserverRegion get() const { return region_; }

private:
    Display* display_;
    XserverRegion region_;
};

// What decides whether the cursor needs redrawing: a move changes x or y, a new shape changes the
// serial.
struct CursorState {
    int x = 0;
    int y = 0;
    unsigned long serial = 0;
    bool operator==(const CursorState&) const = default;
};

// Draws the cursor (premultiplied ARGB, hot spot at the pointer) over the BGRX pixels of `area`.
void drawCursor(const XFixesCursorImage& cursor, const Rect& area, std::uint8_t* pixels, int stride) {
    // Where the cursor image's corner falls within the area. With the area at x 1920, the pointer
    // at 1922 and a hot spot of 4, left is -2, so the loop below starts at column 2 of the cursor.
    const int left = cursor.x - cursor.xhot - area.x;
    const int top = cursor.y - cursor.yhot - area.y;
    for (int row = std::max(0, -top); row < cursor.height && top + row < area.height; ++row) {
        std::uint8_t* line = pixels + static_cast<std::ptrdiff_t>(top + row) * stride;
        for (int column = std::max(0, -left); column < cursor.width && left + column < area.width; ++column) {
            // XFixes stores each 32-bit pixel in an unsigned long, which is 64 bits wide on many
            // systems. Indexing by element and narrowing takes this into account; treating the
            // array as packed pixels would not.
            const auto argb = static_cast<std::uint32_t>(cursor.pixels[row * cursor.width + column]);
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* pixel = line + static_cast<std::ptrdiff_t>(left + column) * 4;
            // The colour is already multiplied by alpha, so only the screen's share is scaled.
            // With alpha 128, source 100 and screen 200, keep is 127 and the result is 100 + (200
            // * 127 + 127) / 255 = 200.
            const std::uint32_t keep = 255 - alpha;
            // Shifts of 0, 8 and 16 give blue, green and red, matching the byte order in memory;
            // the fourth byte is left as it is.
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t source = (argb >> (8 * channel)) & 0xff;
                const std::uint32_t blended = source + (pixel[channel] * keep + 127) / 255;
                pixel[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(blended, 255));
            }
        }
    }
}

}  // namespace

// The caller sets the target's width and height; stride and bytes follow from them, with no
// padding between rows. Resizing a recycled buffer keeps its capacity, so pictures of a steady
// size need no new allocation.
void scalePicture(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& target) {
    target.stride = target.width * 4;
    target.bytes.resize(static_cast<std::size_t>(target.stride) * static_cast<std::size_t>(target.height));
    if (width == target.width && height == target.height) {
        libyuv::ARGBCopy(pixels, stride, target.bytes.data(), target.stride, width, height);
    } else {
        libyuv::ARGBScale(pixels, stride, width, height, target.bytes.data(), target.stride, target.width,
                          target.height, libyuv::kFilterBox);
    }
}

namespace {

// Pictures are shared with the encoder and the capture; a few come back here when their last
// owner lets go, whichever thread that is, so that a capture does not fault in a fresh buffer
// every time.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    static constexpr std::size_t kept = 4;

    // A recycled picture still holds its old stride and bytes; scalePicture() must fill it before
    // anyone reads it.
    std::shared_ptr<PixelBuffer> take(int width, int height) {
        std::unique_ptr<PixelBuffer> picture;
        {
            std::lock_guard guard(lock_);
            if (!free_.empty()) {
                picture = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!picture) picture = std::make_unique<PixelBuffer>();
        picture->width = width;
        picture->height = height;
        // The deleter holds the pool weakly, so pictures still in use do not keep it alive. A
        // picture that outlasts the pool is simply freed.
        return {picture.release(), [pool = weak_from_this()](PixelBuffer* returned) {
                    std::unique_ptr<PixelBuffer> owned(returned);
                    if (const auto self = pool.lock()) self->giveBack(std::move(owned));
                }};
    }

private:
    // Beyond the limit the picture is freed instead of kept, so a burst of pictures in use at once
    // does not hold memory for good.
    void giveBack(std::unique_ptr<PixelBuffer> picture) {
        std::lock_guard guard(lock_);
        if (free_.size() < kept) free_.push_back(std::move(picture));
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace

struct X11Screen::Impl {

    // Declared first and so destroyed last: the damage, region and shared image below still send
    // requests on this connection when they go.
    XDisplayHandle display;
    Window root = None;
    Visual* visual = nullptr;
    int depth = 0;
    bool randr = false;
    bool damageExtension = false;
    bool fixesExtension = false;
    bool sharedMemoryExtension = false;
    int damageEventBase = 0;

    CaptureOptions options;
    // Empty until prepare() sets it; capture() and grabOnly() take a width of 0 to mean there is
    // nothing to read yet.
    Rect area;
    std::unique_ptr<RegionHandle> damageParts;  // destroyed after the damage that fills it
    std::unique_ptr<DamageHandle> damage;
    std::unique_ptr<SharedImage> shared;
    // The cursor drawn into `last`, or nothing if that picture has none.
    std::optional<CursorState> lastCursor;
    std::shared_ptr<const PixelBuffer> last;
    std::shared_ptr<PicturePool> recycled = std::make_shared<PicturePool>();

    explicit Impl(const std::string& name) {
        // Every extension the capture uses is looked up while no other connection opens or closes.
        display = openXDisplay(name, [this](Display* d) {
            int eventBase = 0;
            int errorBase = 0;
            randr = XRRQueryExtension(d, &eventBase, &errorBase);
            fixesExtension = XFixesQueryExtension(d, &eventBase, &errorBase);
            if (fixesExtension) {
                int major = 0;
                int minor = 0;
                // Regions came with version 2 of XFixes, and damage is read through them, so an
                // older server counts as having neither extension.
                fixesExtension = XFixesQueryVersion(d, &major, &minor) && major >= 2;
            }
            damageExtension = fixesExtension && XDamageQueryExtension(d, &damageEventBase, &errorBase);
            sharedMemoryExtension = XShmQueryExtension(d);
        });
        if (!display)
            throw std::runtime_error("cannot open X display " + std::string(XDisplayName(name.c_str())));
        Display* d = display.get();
        const int screen = DefaultScreen(d);
        root = RootWindow(d, screen);
        visual = DefaultVisual(d, screen);
        depth = DefaultDepth(d, screen);
    }

    // Asked afresh each time, since the root window can change size while the connection is open.
    // A failure gives an empty rectangle, which the callers treat as no screen.
    Rect wholeRoot() const {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display.get(), root, &attributes)) return {};
        return {0, 0, attributes.width, attributes.height};
    }

    Rect mainArea() {
        Display* d = display.get();
        const Rect whole = wholeRoot();
        if (!randr) return whole;
        Rect primary;
        {
            XErrorTrap trap(d);
            const RROutput output = XRRGetOutputPrimary(d, root);
            if (output != None) {
                // The "Current" call returns what the server already knows, without probing the
                // outputs again, which can be slow.
                std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
                    XRRGetScreenResourcesCurrent(d, root), &XRRFreeScreenResources);
                if (resources) {
                    std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(
                        XRRGetOutputInfo(d, resources.get(), output), &XRRFreeOutputInfo);
                    // An output that is switched off has no CRTC and therefore no rectangle.
                    if (info && info->crtc != None) {
                        std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(
                            XRRGetCrtcInfo(d, resources.get(), info->crtc), &XRRFreeCrtcInfo);
                        if (crtc) {
                            primary = {crtc->x, crtc->y, static_cast<int>(crtc->width),
                                       static_cast<int>(crtc->height)};
                        }
                    }
                }
            }
            // Outputs can change between these requests. An error in any of them discards the
            // rectangle, so the whole screen is used.
            if (trap.syncAndTakeError() != 0) primary = {};
        }
        // The output must lie on the root window; anything else is read as the whole screen.
        if (primary.width <= 0 || primary.height <= 0 || primary.x < 0 || primary.y < 0 ||
            primary.x + primary.width > whole.width || primary.y + primary.height > whole.height) {
            // For example, an output at x 1920 and 1280 wide ends at 3200, which does not fit a
            // root window 1920 wide.
            return whole;
        }
        return primary;
    }

    void prepare(const CaptureOptions& wanted) {
        if (wanted.width <= 0 || wanted.height <= 0) throw std::runtime_error("no picture size");
        options = wanted;
        area = mainArea();
        if (area.width <= 0 || area.height <= 0) throw std::runtime_error("the X display has no screen");
        Display* d = display.get();
        // One segment of exactly the area's size serves every later grab, so a change of the area
        // takes a new prepare().
        if (sharedMemoryExtension) shared = SharedImage::create(d, visual, depth, area.width, area.height);
        if (shared) {
            if (!isBgrx(shared->image())) throw std::runtime_error("the X screen is not 32-bit BGRX");
        } else {
            // Reading a single pixel shows both that the screen can be read and what its format
            // is, before the capture starts.
            XErrorTrap trap(d);
            ImagePtr probe(XGetImage(d, root, area.x, area.y, 1, 1, AllPlanes, ZPixmap));
            if (trap.syncAndTakeError() != 0 || !probe) throw std::runtime_error("cannot read the X screen");
            if (!isBgrx(*probe)) throw std::runtime_error("the X screen is not 32-bit BGRX");
        }
        if (damageExtension) {
            XErrorTrap trap(d);
            // The handles are made only once the server has accepted both requests, so they never
            // destroy something that was not created. After an error, `damage` is not set here.
            const XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
            const Damage created = XDamageCreate(d, root, XDamageReportNonEmpty);
            if (trap.syncAndTakeError() == 0) {
                damageParts = std::make_unique<RegionHandle>(d, region);
                damage = std::make_unique<DamageHandle>(d, created);
            }
        }
        // With no previous picture, the first capture is complete even if nothing is drawn after
        // this.
        lastCursor.reset();
        last.reset();
    }

    // Whether the main display's area was drawn on since the last call. Without XDamage every
    // call answers yes.
    bool damaged() {
        Display* d = display.get();
        if (!damage) return true;
        // Damage events only say that something changed; the region below says where.
        while (XPending(d) > 0) {
            // The events are read only to keep Xlib's queue from growing.
            XEvent event;
            XNextEvent(d, &event);
        }
        // With None as the repair region, all damage gathered so far moves into damageParts and
        // the damage becomes empty, so later drawing is gathered anew.
        XDamageSubtract(d, damage->get(), None, damageParts->get());
        int count = 0;
        XPtr<XRectangle> rectangles(XFixesFetchRegion(d, damageParts->get(), &count));
        // Damage is tracked on the whole root window, so drawing on another output ends up here
        // too and must not count.
        for (int i = 0; i < count; ++i) {
            if (intersects(rectangles.get()[i], area)) return true;
        }
        return false;
    }

    // With shared memory, each grab overwrites the whole segment, including the cursor drawn there
    // last time. Otherwise `fallback` receives a new image, which the caller must keep for as long
    // as it uses the pixels.
    bool grab(ImagePtr& fallback) {
        Display* d = display.get();
        if (shared) return XShmGetImage(d, root, &shared->image(), area.x, area.y, AllPlanes);
        fallback.reset(XGetImage(d, root, area.x, area.y, static_cast<unsigned>(area.width),
                                 static_cast<unsigned>(area.height), AllPlanes, ZPixmap));
        return fallback && isBgrx(*fallback);
    }

    std::shared_ptr<PixelBuffer> freePicture() { return recycled->take(options.width, options.height); }

    std::optional<Result> capture() {
        if (area.width <= 0) return std::nullopt;
        Display* d = display.get();
        XErrorTrap trap(d);
        // The damage is taken every time, so that the next capture sees only what came after.
        bool changed = damaged() || !last;
        XPtr<XFixesCursorImage> cursor;
        std::optional<CursorState> cursorState;
        if (options.showsCursor && fixesExtension) {
            cursor.reset(XFixesGetCursorImage(d));
            if (cursor) cursorState = CursorState{cursor->x, cursor->y, cursor->cursor_serial};
            // This also catches a cursor that appears or disappears, because an empty state
            // differs from a set one.
            changed = changed || cursorState != lastCursor;
        }
        if (!changed) {
            // Errors from the damage and cursor requests surface only here; without this check a
            // failing connection would pass for an unchanged screen.
            if (trap.syncAndTakeError() != 0) return std::nullopt;
            return Result{last, CaptureStatus::idle};
        }
        ImagePtr fallback;
        // The grab follows the taking of the damage. Anything drawn between the two is in this
        // picture and is reported once more next time; the other way round it could be missed.
        const bool grabbed = grab(fallback);
        if (trap.syncAndTakeError() != 0 || !grabbed) return std::nullopt;
        XImage& image = shared ? shared->image() : *fallback;
        auto* pixels = reinterpret_cast<std::uint8_t*>(image.data);
        // Drawn at screen size, so that the cursor is scaled along with everything else.
        if (cursor) drawCursor(*cursor, area, pixels, image.bytes_per_line);
        auto picture = freePicture();
        scalePicture(pixels, image.bytes_per_line, area.width, area.height, *picture);
        // Idle captures hand out this same picture, so it must not change any more. While it is
        // held here, the pool cannot reuse its buffer.
        last = picture;
        lastCursor = cursorState;
        return Result{std::move(picture), CaptureStatus::complete};
    }
};

X11Screen::X11Screen(const std::string& displayName) : impl_(std::make_unique<Impl>(displayName)) {}
// Defined here because Impl has to be a complete type for its destruction.
X11Screen::~X11Screen() = default;

// Works without prepare(), and gives the screen's own size rather than the size pictures are
// scaled to.
std::optional<DisplaySize> X11Screen::mainDisplaySize() {
    const Rect area = impl_->mainArea();
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return DisplaySize{area.width, area.height};
}

void X11Screen::prepare(const CaptureOptions& options) {
    impl_->prepare(options);
}

std::optional<X11Screen::Result> X11Screen::capture() {
    return impl_->capture();
}

// Reads the pixels without taking damage, drawing the cursor or scaling, so the next capture()
// still sees every change.
bool X11Screen::grabOnly() {
    if (impl_->area.width <= 0) return false;
    XErrorTrap trap(impl_->display.get());
    ImagePtr fallback;
    const bool grabbed = impl_->grab(fallback);
    return trap.syncAndTakeError() == 0 && grabbed;
}

bool X11Screen::sharedMemory() const {
    return impl_->shared != nullptr;
}

namespace {

// The backend: an X11Screen read on the capture queue by a one-shot timer that is re-armed after
// every capture, so that captures start at least the minimum interval apart.
class X11Capture final : public CaptureBackend {
public:
    explicit X11Capture(const std::string& displayName) : session_(std::make_shared<Session>(displayName)) {}
    ~X11Capture() override { stop(); }

    std::optional<DisplaySize> mainDisplaySize() override { return session_->screen.mainDisplaySize(); }

    void start(const CaptureOptions& options, std::shared_ptr<TaskQueue> queue, PictureHandler picture,
               StopHandler stopped) override {
        {
            // The flag is set before prepare() and stays set if that throws, so a backend gets one
            // start only.
            std::lock_guard guard(session_->lock);
            if (session_->started) throw std::logic_error("the capture was started before");
            session_->started = true;
        }
        // Done without the lock, as it waits for the server several times and stop() should not
        // have to wait for it.
        session_->screen.prepare(options);
        std::lock_guard guard(session_->lock);
        // stop() may have come during prepare(); then nothing is scheduled and neither handler is
        // called.
        if (session_->stopped) return;
        session_->queue = std::move(queue);
        session_->interval = options.minimumInterval;
        session_->picture = std::move(picture);
        session_->stoppedHandler = std::move(stopped);
        // Arming comes last because tick() reads the handlers without the lock.
        session_->arm(0);
    }

    // The timer is moved out under the lock but destroyed after it. A running tick() takes the
    // same lock before it finishes, so waiting for it with the lock held would never end.
    void stop() override {
        std::unique_ptr<Timer> timer;
        {
            std::lock_guard guard(session_->lock);
            session_->stopped = true;
            timer = std::move(session_->timer);
        }
        // Waits for a capture under way on the queue, unless this is that capture.
        timer.reset();
    }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(const std::string& displayName) : screen(displayName) {}

        // Under `lock`.
        void arm(double seconds) {
            // The session owns the timer and the timer owns this callback, so a strong reference
            // here would keep all three alive in a circle.
            timer = queue->schedule(seconds, false, [weak = weak_from_this()] {
                // The session outlives this capture even if its owner lets go meanwhile.
                if (auto self = weak.lock()) self->tick();
            });
        }

        void tick() {
            using Clock = std::chrono::steady_clock;
            const auto began = Clock::now();
            auto result = screen.capture();
            if (!result) {
                {
                    // Whoever sets `stopped` first decides: after stop(), a failed capture ends
                    // silently; otherwise the failure is reported once. The handler runs outside
                    // the lock, so it can call stop() itself.
                    std::lock_guard guard(lock);
                    if (stopped) return;
                    stopped = true;
                }
                stoppedHandler();
                return;
            }
            picture(std::move(result->picture), result->status);
            const double spent = std::chrono::duration<double>(Clock::now() - began).count();
            std::lock_guard guard(lock);
            // The time spent is taken off the wait. With an interval of 0.1 seconds, a capture
            // that took 0.03 waits 0.07, and one that took 0.15 is followed at once.
            if (!stopped) arm(std::max(0.0, interval - spent));
        }

        X11Screen screen;  // used by start(), then only by tick() on the queue
        std::mutex lock;   // guards the fields below
        bool started = false;
        bool stopped = false;
        std::unique_ptr<Timer> timer;
        std::shared_ptr<TaskQueue> queue;
        double interval = 0;
        PictureHandler picture;
        StopHandler stoppedHandler;
    };

    std::shared_ptr<Session> session_;
};

}  // namespace

X11CaptureFactory::X11CaptureFactory(std::string displayName) : displayName_(std::move(displayName)) {}

// Each backend opens its own connection, and since it can be started only once, every new run
// needs another one from here. Throws if the display cannot be opened.
std::shared_ptr<CaptureBackend> X11CaptureFactory::makeBackend() {
    return std::make_shared<X11Capture>(displayName_);
}

}  // namespace rh
