#include "platform/linux/x11/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/linux/picture/block_grid.h"
#include "platform/linux/picture/pictures.h"
#include "platform/linux/x11/x_display.h"
#include "platform/linux/x11/x_error_trap.h"

namespace rh {
namespace {

struct XFreeDeleter {
    void operator()(void* data) const { XFree(data); }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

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

// Pixels the rest of the host can use as they are: 32 bits, B, G, R, X in memory order.
bool isBgrx(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
           image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// A shared memory segment mapped here, private to this user (0600). Pictures that show the
// screen straight from it hold it; it is unmapped when the last of them and the capture let go,
// from whichever thread that is.
class SharedSegment {
public:
    static std::shared_ptr<SharedSegment> create(std::size_t size) {
        std::shared_ptr<SharedSegment> segment(new SharedSegment(size));
        segment->id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (segment->id_ < 0) return nullptr;
        void* address = shmat(segment->id_, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) return nullptr;
        segment->address_ = static_cast<std::uint8_t*>(address);
        return segment;
    }
    ~SharedSegment() {
        if (address_) shmdt(address_);
        removeId();
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    int id() const { return id_; }
    std::uint8_t* address() const { return address_; }
    std::size_t size() const { return size_; }
    // Marks the segment for removal: it disappears with the last attachment, ours or the server's.
    void removeId() {
        if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
        id_ = -1;
    }

private:
    explicit SharedSegment(std::size_t size) : size_(size) {}

    int id_ = -1;
    std::uint8_t* address_ = nullptr;
    std::size_t size_;
};

// A shared memory segment attached on both sides, with the XImage that describes it. The segment
// is marked for removal as soon as the server has attached. Destroyed on the connection's
// thread: the server lets go of the segment then, and the mapping goes with its last holder.
class SharedImage {
public:
    // Nothing when the server cannot share memory with us (another machine, the extension off,
    // or an attach refused); the caller then reads pixels through the connection.
    static std::unique_ptr<SharedImage> create(Display* display, Visual* visual, int depth, int width,
                                               int height) {
        std::unique_ptr<SharedImage> shared(new SharedImage(display));
        shared->image_ =
            XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shared->info_,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!shared->image_) return nullptr;
        shared->segment_ = SharedSegment::create(static_cast<std::size_t>(shared->image_->bytes_per_line) *
                                                 static_cast<std::size_t>(height));
        if (!shared->segment_) return nullptr;
        shared->info_.shmid = shared->segment_->id();
        shared->info_.shmaddr = reinterpret_cast<char*>(shared->segment_->address());
        shared->image_->data = shared->info_.shmaddr;
        shared->info_.readOnly = False;
        {
            XErrorTrap trap(display);
            const bool sent = XShmAttach(display, &shared->info_);
            shared->attached_ = sent && trap.syncAndTakeError() == 0;
        }
        shared->segment_->removeId();
        if (!shared->attached_) return nullptr;
        return shared;
    }

    ~SharedImage() {
        if (attached_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
        }
        if (image_) {
            image_->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image_);
        }
    }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    XImage& image() { return *image_; }
    const XImage& image() const { return *image_; }
    const std::shared_ptr<SharedSegment>& segment() const { return segment_; }

private:
    explicit SharedImage(Display* display) : display_(display) {}

    Display* display_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    std::shared_ptr<SharedSegment> segment_;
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

struct CursorState {
    int x = 0;
    int y = 0;
    unsigned long serial = 0;
    bool operator==(const CursorState&) const = default;
};

Rect intersection(const Rect& a, const Rect& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (left >= right || top >= bottom) return {};
    return {left, top, right - left, bottom - top};
}

// Runs of rows [first, end), sorted and joined where they overlap or touch.
std::vector<std::pair<int, int>> joinedRuns(std::vector<std::pair<int, int>> rows) {
    std::sort(rows.begin(), rows.end());
    std::vector<std::pair<int, int>> joined;
    for (const auto& run : rows) {
        if (!joined.empty() && run.first <= joined.back().second) {
            joined.back().second = std::max(joined.back().second, run.second);
        } else {
            joined.push_back(run);
        }
    }
    return joined;
}

// Draws the cursor (premultiplied ARGB, hot spot at the pointer) over the BGRX pixels of `area`.
void drawCursor(const XFixesCursorImage& cursor, const Rect& area, std::uint8_t* pixels, int stride) {
    const int left = cursor.x - cursor.xhot - area.x;
    const int top = cursor.y - cursor.yhot - area.y;
    for (int row = std::max(0, -top); row < cursor.height && top + row < area.height; ++row) {
        std::uint8_t* line = pixels + static_cast<std::ptrdiff_t>(top + row) * stride;
        for (int column = std::max(0, -left); column < cursor.width && left + column < area.width; ++column) {
            const auto argb = static_cast<std::uint32_t>(cursor.pixels[row * cursor.width + column]);
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* pixel = line + static_cast<std::ptrdiff_t>(left + column) * 4;
            const std::uint32_t keep = 255 - alpha;
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t source = (argb >> (8 * channel)) & 0xff;
                const std::uint32_t blended = source + (pixel[channel] * keep + 127) / 255;
                pixel[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(blended, 255));
            }
        }
    }
}

}  // namespace

struct X11Screen::Impl {
    XDisplayHandle display;
    Window root = None;
    Visual* visual = nullptr;
    int depth = 0;
    bool randr = false;
    bool damageExtension = false;
    bool fixesExtension = false;
    bool sharedMemoryExtension = false;
    int damageEventBase = 0;
    int fixesEventBase = 0;

    CaptureOptions options;
    Rect area;  // the main display's rectangle on the root window
    std::unique_ptr<RegionHandle> damageParts;  // destroyed after the damage that fills it
    std::unique_ptr<DamageHandle> damage;

    // The screen as last read: MIT-SHM's segment, or memory of our own when pixels travel
    // through the connection. Only what changed is read again. A picture at the screen's own
    // size shows the mirror itself, with the pointer drawn in until the next capture takes it
    // out again; smaller pictures are scaled from it, without the pointer.
    std::unique_ptr<SharedImage> shared;
    std::shared_ptr<std::vector<std::uint8_t>> ownMirror;
    int mirrorStride = 0;
    bool mirrorRead = false;
    Rect drawnPointer;                       // where the pointer is drawn into the mirror, if anywhere
    std::vector<std::uint8_t> underPointer;  // the screen's pixels there

    // Changes seen since the last capture, in the area's coordinates.
    std::vector<Rect> pending;
    bool changeKnown = false;   // collect() found a change: the server keeps the rest for capture()
    bool cursorShapeChanged = false;
    std::optional<CursorState> lastCursor;
    Rect lastCursorRect;  // where the last picture shows the pointer, in the area's coordinates

    // Planar: pictures at the screen's own size for an encoder, in I420. No mirror then: the
    // changed rows are read a strip at a time into a small segment (or through the connection)
    // and converted at once into the picture's planes; the pointer is drawn into the strip, and
    // read again from the screen where it was before.
    bool planar = false;
    static constexpr int stripRows = 64;  // even: a strip's chroma rows are its own
    std::unique_ptr<SharedImage> strip;
    ImagePtr unsharedStrip;  // the rows last read through the connection

    std::shared_ptr<PixelBuffer> last;
    std::uint64_t serial = 0;
    std::shared_ptr<PicturePool> recycled = std::make_shared<PicturePool>();

    explicit Impl(const std::string& name) {
        // Every extension the capture uses is looked up while no other connection opens or closes.
        display = openXDisplay(name, [this](Display* d) {
            int eventBase = 0;
            int errorBase = 0;
            randr = XRRQueryExtension(d, &eventBase, &errorBase);
            fixesExtension = XFixesQueryExtension(d, &fixesEventBase, &errorBase);
            if (fixesExtension) {
                int major = 0;
                int minor = 0;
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
                std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
                    XRRGetScreenResourcesCurrent(d, root), &XRRFreeScreenResources);
                if (resources) {
                    std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(
                        XRRGetOutputInfo(d, resources.get(), output), &XRRFreeOutputInfo);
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
            if (trap.syncAndTakeError() != 0) primary = {};
        }
        // The output must lie on the root window; anything else is read as the whole screen.
        if (primary.width <= 0 || primary.height <= 0 || primary.x < 0 || primary.y < 0 ||
            primary.x + primary.width > whole.width || primary.y + primary.height > whole.height) {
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
        planar = options.planar && lendsMirror() && area.width % 2 == 0 && area.height % 2 == 0;
        shared.reset();
        strip.reset();
        ownMirror.reset();
        if (sharedMemoryExtension) {
            (planar ? strip : shared) = SharedImage::create(d, visual, depth, area.width,
                                                            planar ? std::min(stripRows, area.height) : area.height);
        }
        if (planar && strip) {
            if (!isBgrx(strip->image())) throw std::runtime_error("the X screen is not 32-bit BGRX");
        } else if (shared) {
            if (!isBgrx(shared->image())) throw std::runtime_error("the X screen is not 32-bit BGRX");
            mirrorStride = shared->image().bytes_per_line;
        } else {
            XErrorTrap trap(d);
            ImagePtr probe(XGetImage(d, root, area.x, area.y, 1, 1, AllPlanes, ZPixmap));
            if (trap.syncAndTakeError() != 0 || !probe) throw std::runtime_error("cannot read the X screen");
            if (!isBgrx(*probe)) throw std::runtime_error("the X screen is not 32-bit BGRX");
            mirrorStride = area.width * 4;
            if (!planar) {
                ownMirror = std::make_shared<std::vector<std::uint8_t>>(
                    static_cast<std::size_t>(mirrorStride) * static_cast<std::size_t>(area.height), 0);
            }
        }
        if (damageExtension) {
            XErrorTrap trap(d);
            const XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
            const Damage created = XDamageCreate(d, root, XDamageReportNonEmpty);
            if (trap.syncAndTakeError() == 0) {
                damageParts = std::make_unique<RegionHandle>(d, region);
                damage = std::make_unique<DamageHandle>(d, created);
            }
        }
        // A new pointer shape is a change of the picture; a move is found by pointerMoved().
        if (options.showsCursor && fixesExtension) XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
        XFlush(d);
        lastCursor.reset();
        last.reset();
        mirrorRead = false;
        drawnPointer = {};
    }

    std::uint8_t* mirror() {
        return shared ? reinterpret_cast<std::uint8_t*>(shared->image().data) : ownMirror->data();
    }
    std::size_t mirrorSize() const {
        return static_cast<std::size_t>(mirrorStride) * static_cast<std::size_t>(area.height);
    }
    std::shared_ptr<const void> mirrorOwner() const {
        if (shared) return shared->segment();
        return ownMirror;
    }

    // Whether pictures show the mirror itself rather than a scaled copy.
    bool lendsMirror() const {
        return !planar && options.width == area.width && options.height == area.height;
    }

    // Makes the mirror ours to write again, without the pointer. A picture that shows it and is
    // still held elsewhere keeps the memory it shows: the capture goes on in a copy.
    void takeMirrorBack() {
        if (last && last->owner && last.use_count() > 1) {
            const std::uint8_t* held = mirror();
            auto next =
                shared ? SharedImage::create(display.get(), visual, depth, area.width, area.height) : nullptr;
            if (next && next->image().bytes_per_line == mirrorStride) {
                std::copy_n(held, mirrorSize(), reinterpret_cast<std::uint8_t*>(next->image().data));
                shared = std::move(next);
            } else {
                // Without a second segment the pixels travel through the connection from now on.
                ownMirror = std::make_shared<std::vector<std::uint8_t>>(held, held + mirrorSize());
                shared.reset();
            }
            last.reset();
        }
        if (drawnPointer.width > 0) restoreRect(drawnPointer, underPointer);
        drawnPointer = {};
    }

    // Moves the server's damage into `pending`; false when the server refused.
    void takeDamage() {
        Display* d = display.get();
        XDamageSubtract(d, damage->get(), None, damageParts->get());
        int count = 0;
        XPtr<XRectangle> rectangles(XFixesFetchRegion(d, damageParts->get(), &count));
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rectangles.get()[i];
            const Rect inside = intersection({r.x, r.y, r.width, r.height}, area);
            if (inside.width > 0) pending.push_back({inside.x - area.x, inside.y - area.y, inside.width, inside.height});
        }
    }

    // Reads the events the server sent, without waiting for more; true when they tell of a
    // change: the first since the last capture, or another one after it.
    bool collect() {
        Display* d = display.get();
        if (!damage) return true;  // nothing tells: every look finds the screen changed
        bool damaged = false;
        bool shapeChanged = false;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == damageEventBase + XDamageNotify) damaged = true;
            if (event.type == fixesEventBase + XFixesCursorNotify) shapeChanged = true;
        }
        cursorShapeChanged = cursorShapeChanged || shapeChanged;
        // The first change is taken from the server, which then sends one event more at the next
        // drawing and gathers the rest until capture() takes it: a busy screen wakes the capture
        // at most twice per picture, not once per drawing.
        if (changeKnown) return damaged || shapeChanged;
        if (damaged) {
            XErrorTrap trap(d);
            takeDamage();
            if (trap.syncAndTakeError() != 0) return true;  // capture() finds out what is wrong
        }
        changeKnown = !pending.empty() || cursorShapeChanged;
        return changeKnown || !last;
    }

    bool pointerMoved() {
        if (!options.showsCursor || !lastCursor) return false;
        Window rootReturn = None;
        Window child = None;
        int x = 0;
        int y = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display.get(), root, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask)) return false;
        return x != lastCursor->x || y != lastCursor->y;
    }

    // Reads rows [top, top + rows) of the area into the mirror.
    bool readRows(int top, int rows) {
        Display* d = display.get();
        if (shared) {
            // A band as wide as the area lands at its place in the segment: the server writes
            // rows of the band's width one after the other.
            XImage band = shared->image();
            band.height = rows;
            band.data = shared->image().data + static_cast<std::ptrdiff_t>(top) * band.bytes_per_line;
            return XShmGetImage(d, root, &band, area.x, area.y + top, AllPlanes);
        }
        ImagePtr image(XGetImage(d, root, area.x, area.y + top, static_cast<unsigned>(area.width),
                                 static_cast<unsigned>(rows), AllPlanes, ZPixmap));
        if (!image || !isBgrx(*image)) return false;
        for (int row = 0; row < rows; ++row) {
            std::copy_n(reinterpret_cast<const std::uint8_t*>(image->data) +
                            static_cast<std::ptrdiff_t>(row) * image->bytes_per_line,
                        static_cast<std::size_t>(area.width) * 4,
                        ownMirror->data() + static_cast<std::ptrdiff_t>(top + row) * mirrorStride);
        }
        return true;
    }

    // The picture's part that `source` (in the area's coordinates) may affect.
    PixelRect toPicture(const Rect& source) const {
        if (options.width == area.width && options.height == area.height) {
            return {source.x, source.y, source.width, source.height};
        }
        // The box filter reaches a little beyond the scaled edges.
        const double sx = static_cast<double>(options.width) / area.width;
        const double sy = static_cast<double>(options.height) / area.height;
        const int left = static_cast<int>(std::floor(source.x * sx)) - 1;
        const int top = static_cast<int>(std::floor(source.y * sy)) - 1;
        const int right = static_cast<int>(std::ceil((source.x + source.width) * sx)) + 1;
        const int bottom = static_cast<int>(std::ceil((source.y + source.height) * sy)) + 1;
        return {left, top, right - left, bottom - top};
    }

    // The rows of the area that the picture's rows [top, top + height) are made from.
    std::pair<int, int> sourceRows(int top, int height) const {
        if (options.height == area.height) return {top, top + height};
        const double sy = static_cast<double>(area.height) / options.height;
        const int first = std::max(0, static_cast<int>(std::floor(top * sy)) - 2);
        const int end = std::min(area.height, static_cast<int>(std::ceil((top + height) * sy)) + 2);
        return {first, end};
    }

    // Reads every row of the area that `parts` of the picture are made from, in as few bands as
    // there are separate runs of rows.
    bool readFor(const std::vector<PixelRect>& parts) {
        std::vector<std::pair<int, int>> rows;
        for (const PixelRect& part : parts) rows.push_back(sourceRows(part.y, part.height));
        for (const auto& [first, end] : joinedRuns(std::move(rows))) {
            if (!readRows(first, end - first)) return false;
        }
        return true;
    }

    std::optional<CapturedPicture> capture() {
        if (area.width <= 0) return std::nullopt;
        Display* d = display.get();
        XPtr<XFixesCursorImage> cursor;
        std::optional<CursorState> cursorState;
        std::vector<PixelRect> parts;
        BlockGrid grid(options.width, options.height);
        {
            XErrorTrap trap(d);
            // The damage is taken before the pixels, so that whatever is drawn meanwhile is read
            // now and reported again for the next capture.
            if (damage) {
                while (XPending(d) > 0) {
                    XEvent event;
                    XNextEvent(d, &event);
                }
                takeDamage();
            } else {
                pending.push_back({0, 0, area.width, area.height});
            }
            if (options.showsCursor && fixesExtension) {
                cursor.reset(XFixesGetCursorImage(d));
                if (cursor) cursorState = CursorState{cursor->x, cursor->y, cursor->cursor_serial};
            }
            const bool cursorChanged = cursorState != lastCursor;
            if (trap.syncAndTakeError() != 0) return std::nullopt;
            if (last && pending.empty() && !cursorChanged) {
                changeKnown = false;
                cursorShapeChanged = false;
                return CapturedPicture{last, CaptureStatus::idle};
            }
            if (!mirrorRead) pending = {{0, 0, area.width, area.height}};
            if (cursorChanged) {
                pending.push_back(lastCursorRect);
                if (cursor) pending.push_back(cursorRect(*cursor));
            }
        }
        if (planar) return capturePlanes(cursor.get(), cursorState);
        // Its own requests are trapped on their own.
        if (lendsMirror()) takeMirrorBack();
        {
            XErrorTrap trap(d);
            for (const Rect& source : pending) grid.mark(toPicture(source));
            parts = grid.rectangles();
            const bool read = readFor(parts);
            if (trap.syncAndTakeError() != 0 || !read) return std::nullopt;
        }
        mirrorRead = true;

        // The pointer goes into the mirror, and the pixels under it are kept to take it out again.
        std::vector<std::uint8_t> under;
        const Rect pointer = cursor ? cursorRect(*cursor) : Rect{};
        if (cursor) {
            under = saveRect(pointer);
            drawCursor(*cursor, area, mirror(), mirrorStride);
        }
        std::shared_ptr<PixelBuffer> picture = last;
        if (lendsMirror()) {
            // The picture is the mirror: the pointer stays in until the next capture.
            drawnPointer = pointer;
            underPointer = std::move(under);
            if (!picture) {
                picture = std::make_shared<PixelBuffer>();
                picture->width = area.width;
                picture->height = area.height;
                picture->stride = mirrorStride;
                picture->borrowed = {mirror(), mirrorSize()};
                picture->owner = mirrorOwner();
            }
        } else {
            // The previous picture is brought up to date where nobody else holds it any more;
            // otherwise a fresh one is filled.
            std::vector<PixelRect> copied = parts;
            if (!picture || picture.use_count() > 1) {
                picture = recycled->take(options.width, options.height);
                picture->stride = options.width * 4;
                picture->bytes.resize(static_cast<std::size_t>(picture->stride) *
                                      static_cast<std::size_t>(options.height));
                copied = {{0, 0, options.width, options.height}};
            }
            for (const PixelRect& part : copied) {
                scalePart(mirror(), mirrorStride, area.width, area.height, *picture, part);
            }
            if (cursor) restoreRect(pointer, under);
        }

        picture->serial = ++serial;
        picture->changed = serial == 1 ? std::vector<PixelRect>{{0, 0, options.width, options.height}} : parts;
        last = picture;
        lastCursor = cursorState;
        lastCursorRect = pointer;
        pending.clear();
        changeKnown = false;
        cursorShapeChanged = false;
        return CapturedPicture{std::move(picture), CaptureStatus::complete};
    }

    // Reads rows [top, top + rows) of the area (at most stripRows) into the strip; their pixels,
    // nothing on an X error.
    std::uint8_t* readStrip(int top, int rows, int& stride) {
        Display* d = display.get();
        if (strip) {
            XImage band = strip->image();
            band.height = rows;
            if (!XShmGetImage(d, root, &band, area.x, area.y + top, AllPlanes)) return nullptr;
            stride = band.bytes_per_line;
            return reinterpret_cast<std::uint8_t*>(band.data);
        }
        unsharedStrip.reset(XGetImage(d, root, area.x, area.y + top, static_cast<unsigned>(area.width),
                                      static_cast<unsigned>(rows), AllPlanes, ZPixmap));
        if (!unsharedStrip || !isBgrx(*unsharedStrip)) return nullptr;
        stride = unsharedStrip->bytes_per_line;
        return reinterpret_cast<std::uint8_t*>(unsharedStrip->data);
    }

    // The planes the next picture is written into: the last picture's own when nobody else holds
    // it any more, otherwise a fresh one with the last picture's pixels, so that what a holder
    // sees never changes. Nothing is in a fresh picture when there was no last one.
    std::shared_ptr<PixelBuffer> writablePlanes() {
        if (last && last.use_count() == 1) return last;
        auto picture = recycled->take(area.width, area.height);
        makePlanar(*picture, area.width, area.height);
        if (last) std::copy(last->bytes.begin(), last->bytes.end(), picture->bytes.begin());
        return picture;
    }

    // The planar capture, once the changes and the pointer are known.
    std::optional<CapturedPicture> capturePlanes(const XFixesCursorImage* cursor,
                                                 const std::optional<CursorState>& cursorState) {
        BlockGrid grid(options.width, options.height);
        for (const Rect& source : pending) grid.mark(toPicture(source));
        const std::vector<PixelRect> parts = grid.rectangles();
        std::shared_ptr<PixelBuffer> picture = writablePlanes();
        // A failed capture leaves no half-written picture behind: the next reads everything.
        last.reset();
        mirrorRead = false;
        // The runs of rows that the parts cover, a strip at a time. Block-aligned parts on an
        // even-sided screen have even corners, and so has every strip.
        std::vector<std::pair<int, int>> runs;
        for (const PixelRect& part : parts) runs.emplace_back(part.y, part.y + part.height);
        {
            XErrorTrap trap(display.get());
            for (const auto& [first, end] : joinedRuns(std::move(runs))) {
                for (int top = first; top < end; top += stripRows) {
                    const int rows = std::min(stripRows, end - top);
                    int stride = 0;
                    std::uint8_t* pixels = readStrip(top, rows, stride);
                    if (pixels == nullptr) {
                        static_cast<void>(trap.syncAndTakeError());
                        return std::nullopt;
                    }
                    if (cursor) drawCursor(*cursor, {area.x, area.y + top, area.width, rows}, pixels, stride);
                    for (const PixelRect& part : parts) {
                        const int from = std::max(top, part.y);
                        const int to = std::min(top + rows, part.y + part.height);
                        if (from >= to) continue;
                        convertPart(pixels + static_cast<std::ptrdiff_t>(from - top) * stride +
                                        static_cast<std::ptrdiff_t>(part.x) * 4,
                                    stride, *picture, {part.x, from, part.width, to - from});
                    }
                }
            }
            if (trap.syncAndTakeError() != 0) return std::nullopt;
        }
        mirrorRead = true;
        picture->serial = ++serial;
        picture->changed = serial == 1 ? std::vector<PixelRect>{{0, 0, options.width, options.height}} : parts;
        last = picture;
        lastCursor = cursorState;
        lastCursorRect = cursor ? cursorRect(*cursor) : Rect{};
        pending.clear();
        changeKnown = false;
        cursorShapeChanged = false;
        return CapturedPicture{std::move(picture), CaptureStatus::complete};
    }

    // Where the pointer's image lies, in the area's coordinates, clipped to it.
    Rect cursorRect(const XFixesCursorImage& cursor) const {
        const Rect image{cursor.x - cursor.xhot, cursor.y - cursor.yhot, cursor.width, cursor.height};
        const Rect inside = intersection(image, area);
        if (inside.width <= 0) return {};
        return {inside.x - area.x, inside.y - area.y, inside.width, inside.height};
    }

    std::vector<std::uint8_t> saveRect(const Rect& rect) {
        std::vector<std::uint8_t> saved(static_cast<std::size_t>(rect.width) * 4 * static_cast<std::size_t>(rect.height));
        for (int row = 0; row < rect.height; ++row) {
            std::copy_n(mirror() + static_cast<std::ptrdiff_t>(rect.y + row) * mirrorStride +
                            static_cast<std::ptrdiff_t>(rect.x) * 4,
                        static_cast<std::size_t>(rect.width) * 4,
                        saved.data() + static_cast<std::ptrdiff_t>(row) * rect.width * 4);
        }
        return saved;
    }

    void restoreRect(const Rect& rect, const std::vector<std::uint8_t>& saved) {
        for (int row = 0; row < rect.height; ++row) {
            std::copy_n(saved.data() + static_cast<std::ptrdiff_t>(row) * rect.width * 4,
                        static_cast<std::size_t>(rect.width) * 4,
                        mirror() + static_cast<std::ptrdiff_t>(rect.y + row) * mirrorStride +
                            static_cast<std::ptrdiff_t>(rect.x) * 4);
        }
    }
};

X11Screen::X11Screen(const std::string& displayName) : impl_(std::make_unique<Impl>(displayName)) {}
X11Screen::~X11Screen() = default;

std::optional<DisplaySize> X11Screen::mainDisplaySize() {
    const Rect area = impl_->mainArea();
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return DisplaySize{area.width, area.height};
}

void X11Screen::prepare(const CaptureOptions& options) {
    impl_->prepare(options);
}

int X11Screen::connection() const {
    return ConnectionNumber(impl_->display.get());
}

bool X11Screen::collect() {
    return impl_->collect();
}

bool X11Screen::pointerMoved() {
    return impl_->pointerMoved();
}

std::optional<CapturedPicture> X11Screen::capture() {
    return impl_->capture();
}

bool X11Screen::grabOnly() {
    if (impl_->area.width <= 0) return false;
    // What a picture still shows stays as it is; the next capture reads everything again.
    if (impl_->lendsMirror()) impl_->takeMirrorBack();
    impl_->last.reset();
    impl_->mirrorRead = false;
    XErrorTrap trap(impl_->display.get());
    bool read = true;
    if (impl_->planar) {
        for (int top = 0; read && top < impl_->area.height; top += Impl::stripRows) {
            int stride = 0;
            read = impl_->readStrip(top, std::min(Impl::stripRows, impl_->area.height - top), stride) != nullptr;
        }
    } else {
        read = impl_->readRows(0, impl_->area.height);
    }
    return trap.syncAndTakeError() == 0 && read;
}

bool X11Screen::sharedMemory() const {
    return impl_->shared != nullptr;
}

namespace {

// The backend: an X11Screen on the capture queue, which wakes up when the X connection has
// something to read (a damage or pointer shape event) and, while the pointer is shown, looks
// where it is once per interval. Without a queue that watches descriptors it looks for events
// once per interval too.
class X11Capture final : public CaptureBackend {
public:
    explicit X11Capture(const std::string& displayName) : session_(std::make_shared<Session>(displayName)) {}
    ~X11Capture() override { stop(); }

    std::optional<DisplaySize> mainDisplaySize() override { return session_->screen.mainDisplaySize(); }

    void start(const CaptureOptions& options, std::shared_ptr<TaskQueue> queue, ChangeHandler changed,
               StopHandler stopped) override {
        {
            std::lock_guard guard(session_->lock);
            if (session_->started) throw std::logic_error("the capture was started before");
            session_->started = true;
        }
        session_->screen.prepare(options);
        const std::weak_ptr<Session> weak = session_;
        auto watch = queue->watchReadable(session_->screen.connection(), [weak] {
            if (auto self = weak.lock()) self->readable();
        });
        std::unique_ptr<Timer> looking;
        if (!watch || options.showsCursor) {
            looking = queue->schedule(options.minimumInterval, true, [weak] {
                if (auto self = weak.lock()) self->look();
            });
        }
        std::lock_guard guard(session_->lock);
        if (session_->stopped) return;
        session_->queue = queue;
        session_->changed = std::move(changed);
        session_->stoppedHandler = std::move(stopped);
        session_->watch = std::move(watch);
        session_->looking = std::move(looking);
        // The first picture is due at once.
        queue->post([weak] {
            if (auto self = weak.lock()) self->notify();
        });
    }

    std::optional<CapturedPicture> takePicture() override { return session_->take(); }

    void stop() override {
        std::unique_ptr<DescriptorWatch> watch;
        std::unique_ptr<Timer> looking;
        {
            std::lock_guard guard(session_->lock);
            session_->stopped = true;
            watch = std::move(session_->watch);
            looking = std::move(session_->looking);
        }
        // Each waits for its run under way on the queue, unless this is that run.
        watch.reset();
        looking.reset();
    }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(const std::string& displayName) : screen(displayName) {}

        bool isStopped() {
            std::lock_guard guard(lock);
            return stopped;
        }

        // On the queue: tells the owner of a change.
        void notify() {
            if (!isStopped()) changed();
        }

        void readable() {
            if (!isStopped() && screen.collect()) notify();
        }

        void look() {
            if (isStopped()) return;
            // The query's reply may bring events along, which Xlib then keeps where the
            // descriptor no longer shows them: they are read right after.
            const bool moved = screen.pointerMoved();
            if (screen.collect() || moved) notify();
        }

        std::optional<CapturedPicture> take() {
            auto result = screen.capture();
            if (!result) {
                {
                    std::lock_guard guard(lock);
                    stopped = true;
                }
                return std::nullopt;
            }
            // Events may have come in with the replies, where the descriptor no longer shows them.
            if (queue) {
                queue->post([weak = weak_from_this()] {
                    if (auto self = weak.lock()) self->readable();
                });
            }
            return result;
        }

        X11Screen screen;       // used by start(), then only on the queue
        std::mutex lock;        // guards the fields below
        bool started = false;
        bool stopped = false;
        std::shared_ptr<TaskQueue> queue;
        ChangeHandler changed;
        StopHandler stoppedHandler;
        std::unique_ptr<DescriptorWatch> watch;
        std::unique_ptr<Timer> looking;
    };

    std::shared_ptr<Session> session_;
};

}  // namespace

X11CaptureFactory::X11CaptureFactory(std::string displayName) : displayName_(std::move(displayName)) {}

std::shared_ptr<CaptureBackend> X11CaptureFactory::makeBackend() {
    return std::make_shared<X11Capture>(displayName_);
}

}  // namespace rh
