/*
 * Draws a reproducible busy screen on an X display and reads screens back as pixels or luma. A
 * step scrolls a listing by two lines, moves a window along a curve and puts the step's number
 * into a barcode at the top right, all derived from the step alone, so a second run shows the same
 * picture at the same step. The content is composed in an off-screen pixmap that serves as the
 * background of a full-screen window, and the server repaints from it. readStep recovers the
 * number from a decoded picture, which lets a frame be matched to its step.
 */
#include "bench/screen_script.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert_from_argb.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace rh::bench {
namespace {

constexpr int barcodeBits = 24;  // 20 of the step, 4 of a check
// The whole barcode is 24 x 16 = 384 pixels wide and one block high.
constexpr int barcodeBlock = 16;
constexpr int linesPerStep = 2;
constexpr int moverWidth = 480;
constexpr int moverHeight = 320;
constexpr int moverTop = 24;  // the moving window never covers the barcode

// The splitmix64 mixing function. It keeps no state, so a line's content depends on its index
// alone, while neighbouring indices give very different values.
std::uint64_t mix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ull;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// XORs the five hex digits of the step with 5: step 0x12 gives 1 ^ 2 ^ 5 = 6. A single wrong bit
// is always noticed. An all-black barcode fails, as step 0 needs check 5, and so does an all-white
// one, as 0xfffff needs 0xa.
std::uint32_t checkOf(std::uint32_t step) {
    return (step ^ (step >> 4) ^ (step >> 8) ^ (step >> 12) ^ (step >> 16) ^ 0x5u) & 0xfu;
}

// One line of an endless `ls -lR`: a colour and the text.
struct Line {
    unsigned long colour;
    std::string text;
};

// The same index always gives the same line, so rows can be drawn one at a time, in any order,
// without keeping the text.
Line listingLine(std::uint64_t index) {
    static const char* const words[] = {"report", "draft",  "photo",  "backup",  "notes",   "build", "index",
                                        "module", "config", "render", "archive", "summary", "test",  "cache"};
    static const char* const extensions[] = {"txt", "cpp", "png", "json", "tar.gz", "md", "o", "log"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Different bits of one hash choose the kind, the words, the date and the size, so these vary
    // separately from line to line.
    const std::uint64_t h = mix(index);
    char text[256];
    // Of 20 kinds, 0 is a directory heading, 1 a blank line, 2 to 4 directories, 5 and 6
    // executables, and the other 13 plain files.
    const unsigned kind = static_cast<unsigned>(h % 20);
    const char* word = words[(h >> 8) % 14];
    const char* other = words[(h >> 16) % 14];
    const char* month = months[(h >> 24) % 12];
    const unsigned day = 1 + static_cast<unsigned>((h >> 28) % 28);
    const unsigned hour = static_cast<unsigned>((h >> 33) % 24);
    const unsigned minute = static_cast<unsigned>((h >> 38) % 60);
    const unsigned size = static_cast<unsigned>((h >> 44) % 9999999);
    const unsigned number = static_cast<unsigned>(index % 100000);
    if (kind == 0) {
        std::snprintf(text, sizeof text, "./projects/%s/%s_%05u:", word, other, number);
        return {0xe5c07b, text};
    }
    // drawLine clears the row and draws nothing for an empty text, so the colour is not used.
    if (kind == 1) return {0x000000, ""};
    if (kind < 5) {
        std::snprintf(text, sizeof text, "drwxr-xr-x  %2u lanzhou staff %9u %s %2u %02u:%02u %s_%s", 2 + kind,
                      4096u, month, day, hour, minute, word, other);
        return {0x61afef, text};
    }
    if (kind < 7) {
        std::snprintf(text, sizeof text, "-rwxr-xr-x   1 lanzhou staff %9u %s %2u %02u:%02u %s-%s-%u", size,
                      month, day, hour, minute, word, other, number);
        return {0x98c379, text};
    }
    std::snprintf(text, sizeof text, "-rw-r--r--   1 lanzhou staff %9u %s %2u %02u:%02u %s_%s_%05u.%s", size,
                  month, day, hour, minute, word, other, number, extensions[(h >> 50) % 8]);
    return {0xd0d0d0, text};
}

}  // namespace

struct ScreenScript::Impl {
    Display* display = nullptr;
    Window root = 0;
    int width = 0;
    int height = 0;
    int depth = 0;
    XFontStruct* font = nullptr;
    GC gc = nullptr;
    Pixmap scene = 0;
    Pixmap moverPicture = 0;
    Window terminal = 0;
    Window mover = 0;
    int terminalWidth = 0;
    int lineHeight = 0;
    // Whole lines only. A strip lower than one line may be left at the bottom, and scrolling does
    // not touch it.
    int rows = 0;
    // Index of the listing line in the top row: twice the step.
    std::uint64_t firstLine = 0;
    std::uint32_t step = 0;

    // Also runs when build throws halfway, so each resource is checked before it is released. The
    // display goes last because the other calls need it.
    ~Impl() {
        if (!display) return;
        if (mover) XDestroyWindow(display, mover);
        if (terminal) XDestroyWindow(display, terminal);
        if (moverPicture) XFreePixmap(display, moverPicture);
        if (scene) XFreePixmap(display, scene);
        if (gc) XFreeGC(display, gc);
        if (font) XFreeFont(display, font);
        XCloseDisplay(display);
    }

    // The row is blacked out first, since after a scroll it still holds the pixels of the line
    // that was there. XDrawString takes the baseline, hence the ascent added to the row's top.
    void drawLine(Drawable target, int row, const Line& line) {
        XSetForeground(display, gc, 0x000000);
        XFillRectangle(display, target, gc, 0, row * lineHeight, static_cast<unsigned>(terminalWidth),
                       static_cast<unsigned>(lineHeight));
        if (line.text.empty()) return;
        XSetForeground(display, gc, line.colour);
        XDrawString(display, target, gc, 4, row * lineHeight + font->ascent, line.text.data(),
                    static_cast<int>(line.text.size()));
    }

    void drawBarcode() {
        // The low 20 bits hold the step and the next 4 its check, so the number starts again after
        // 1048576 steps. checkOf uses no bit above those 20, so the check also fits the shortened
        // number that readStep sees.
        const std::uint32_t code = (step & 0xfffffu) | (checkOf(step) << 20);
        const int left = width - barcodeBits * barcodeBlock;
        for (int bit = 0; bit < barcodeBits; ++bit) {
            // Bit 0 is the leftmost block; white stands for 1.
            XSetForeground(display, gc, (code >> bit) & 1u ? 0xffffff : 0x000000);
            XFillRectangle(display, scene, gc, left + bit * barcodeBlock, 0, barcodeBlock, barcodeBlock);
        }
    }

    // A picture of `w` x `h` put into `target` at (x, y), each pixel from `colour(x, y)`.
    template <typename Colour>
    void paint(Drawable target, int x, int y, int w, int h, Colour colour) {
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int row = 0; row < h; ++row) {
            for (int column = 0; column < w; ++column) {
                pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) +
                       static_cast<std::size_t>(column)] = colour(column, row);
            }
        }
        // XCreateImage uses the vector's memory in place, so the vector must live until the
        // picture has been put.
        XImage* image =
            XCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                         static_cast<unsigned>(depth), ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                         static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
        XPutImage(display, target, gc, image, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        // XDestroyImage would otherwise free memory that malloc did not hand out.
        image->data = nullptr;  // the pixels belong to the vector
        XDestroyImage(image);
    }

    // Values are clamped to 0..255 and rounded: (300, -4, 127.6) becomes 0xff0080. Without the
    // clamp, an overflowing channel would spill into its neighbour.
    static std::uint32_t rgb(double r, double g, double b) {
        const auto channel = [](double value) {
            return static_cast<std::uint32_t>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
        };
        return (channel(r) << 16) | (channel(g) << 8) | channel(b);
    }

    // Two sines of different rates, so the path does not soon repeat. x stays within 0 to width -
    // 480 and y within 24 to height - 320, so the window is always fully on the screen. On
    // 1920x1080, step 0 gives (720, 702).
    void moverPosition(std::uint32_t at, int& x, int& y) const {
        const double n = at;
        const double halfX = (width - moverWidth) / 2.0;
        const double halfY = (height - moverHeight - moverTop) / 2.0;
        x = static_cast<int>(std::lround(halfX + halfX * std::sin(n * 0.043)));
        y = moverTop + static_cast<int>(std::lround(halfY + halfY * std::sin(n * 0.031 + 1.0)));
    }

    void build() {
        Display* d = display;
        const int screen = DefaultScreen(d);
        root = RootWindow(d, screen);
        width = DisplayWidth(d, screen);
        height = DisplayHeight(d, screen);
        depth = DefaultDepth(d, screen);
        // Colours are written as 0xRRGGBB and images as 32-bit pixels, which relies on this depth.
        // The minimum size leaves the mover room to travel.
        if (depth != 24 || width < 2 * moverWidth || height < 2 * moverHeight) {
            throw std::runtime_error("the screen script needs a 24-bit screen of at least 960x640");
        }
        font = XLoadQueryFont(d, "fixed");
        if (!font) throw std::runtime_error("no \"fixed\" font");
        lineHeight = font->ascent + font->descent;
        terminalWidth = width * 2 / 3;
        rows = height / lineHeight;

        scene = XCreatePixmap(d, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              static_cast<unsigned>(depth));
        gc = XCreateGC(d, scene, 0, nullptr);
        XSetFont(d, gc, font->fid);
        // Otherwise each XCopyArea could queue an event on this connection, and nothing here reads
        // events.
        XSetGraphicsExposures(d, gc, False);
        XSetForeground(d, gc, 0x000000);
        XFillRectangle(d, scene, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        for (int row = 0; row < rows; ++row)
            drawLine(scene, row, listingLine(firstLine + static_cast<std::uint64_t>(row)));
        const int panel = width - terminalWidth;
        // A smooth gradient beside the sharp text. It is painted once; later steps change just the
        // barcode over it.
        paint(scene, terminalWidth, 0, panel, height, [&](int x, int y) {
            const double across = static_cast<double>(x) / panel;
            const double down = static_cast<double>(y) / height;
            return rgb(30 + 190 * across, 50 + 160 * down, 210 - 150 * across * down);
        });
        drawBarcode();

        moverPicture = XCreatePixmap(d, root, moverWidth, moverHeight, static_cast<unsigned>(depth));
        // A grey border, a title bar 26 pixels high, a gradient patch of 160 x 120 and a light
        // background for the text.
        paint(moverPicture, 0, 0, moverWidth, moverHeight, [](int x, int y) -> std::uint32_t {
            if (x == 0 || y == 0 || x == moverWidth - 1 || y == moverHeight - 1) return 0x808080;
            if (y < 26) return 0x2b4a6f;
            if (x >= 300 && x < 460 && y >= 60 && y < 180) {
                return rgb(255 - (x - 300) * 1.2, 80 + (y - 60) * 1.4, 120 + (x - 300) * 0.5);
            }
            return 0xf4f4f4;
        });
        XSetForeground(d, gc, 0xffffff);
        const std::string title = "Downloads - 34 items, 2.1 GB free";
        XDrawString(d, moverPicture, gc, 10, 18, title.data(), static_cast<int>(title.size()));
        XSetForeground(d, gc, 0x303030);
        for (int i = 0; i < 16; ++i) {
            const Line line = listingLine(1000000 + static_cast<std::uint64_t>(i));
            // The cut drops the mode, owner, size and date columns and keeps the line from its
            // time of day on. Headings and blank lines are shorter and stay as they are.
            const std::string name = line.text.size() > 46 ? line.text.substr(46) : line.text;
            XDrawString(d, moverPicture, gc, 12, 48 + i * lineHeight, name.data(),
                        static_cast<int>(name.size()));
        }

        XSetWindowAttributes attributes{};
        // Keeps a window manager from moving, framing or restacking the windows.
        attributes.override_redirect = True;
        // With a background pixmap the server fills uncovered areas by itself, so the client has
        // no expose events to handle.
        attributes.background_pixmap = scene;
        terminal = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixmap, &attributes);
        attributes.background_pixmap = moverPicture;
        int x = 0;
        int y = 0;
        moverPosition(0, x, y);
        mover = XCreateWindow(d, root, x, y, moverWidth, moverHeight, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
        // The mover is raised last and so lies above the terminal.
        XMapRaised(d, terminal);
        XMapRaised(d, mover);
        // The pointer rests in the corner, where it hides the least.
        XWarpPointer(d, None, root, 0, 0, 0, 0, width - 1, height - 1);
        // Returns once the server has handled all requests, so step 0 can be read from the screen
        // straight after construction.
        XSync(d, False);
    }

    void next() {
        Display* d = display;
        ++step;
        // Other clients' requests wait until the ungrab, so a capturing program cannot read a
        // screen with the text of one step and the window position of another.
        XGrabServer(d);
        const int scrolled = linesPerStep * lineHeight;
        // Moves the listing up within the scene, which leaves just the last two rows to be drawn.
        XCopyArea(d, scene, scene, gc, 0, scrolled, static_cast<unsigned>(terminalWidth),
                  static_cast<unsigned>(rows * lineHeight - scrolled), 0, 0);
        // Must come before the loop, which numbers its rows from the new top line.
        firstLine += linesPerStep;
        for (int row = rows - linesPerStep; row < rows; ++row) {
            drawLine(scene, row, listingLine(firstLine + static_cast<std::uint64_t>(row)));
        }
        // Drawn after the listing, because on a screen narrower than 1152 pixels the barcode
        // reaches into the terminal's columns.
        drawBarcode();
        // Clearing repaints from the background pixmap. Only the listing and the barcode are
        // cleared, since the rest of the scene has not changed.
        XClearArea(d, terminal, 0, 0, static_cast<unsigned>(terminalWidth),
                   static_cast<unsigned>(rows * lineHeight), False);
        XClearArea(d, terminal, width - barcodeBits * barcodeBlock, 0, barcodeBits * barcodeBlock,
                   barcodeBlock, False);
        int x = 0;
        int y = 0;
        moverPosition(step, x, y);
        // The server repaints what the mover uncovers from the terminal's background.
        XMoveWindow(d, mover, x, y);
        XUngrabServer(d);
        // Sends the queued requests and waits for them, so on return the new step is on the
        // screen.
        XSync(d, False);
    }
};

// When opening or building fails, the exception destroys `impl_`, whose destructor releases
// whatever exists by then.
ScreenScript::ScreenScript(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(display.c_str());
    if (!impl_->display) throw std::runtime_error("cannot open X display " + display);
    impl_->build();
}

// Defined here because unique_ptr can destroy Impl only where its definition is known.
ScreenScript::~ScreenScript() = default;

int ScreenScript::width() const {
    return impl_->width;
}

int ScreenScript::height() const {
    return impl_->height;
}

std::uint32_t ScreenScript::step() const {
    return impl_->step;
}

void ScreenScript::next() {
    impl_->next();
}

namespace {

// The screen as 32-bit pixels, blue first, rows `width * 4` bytes apart.
std::vector<std::uint8_t> pixelsOf(Display* display, Window root, int width, int height) {
    // Reading the root window includes the windows visible on it, but not the pointer.
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) throw std::runtime_error("cannot read the screen");
    if (image->bits_per_pixel != 32) {
        XDestroyImage(image);
        throw std::runtime_error("the screen is not 32 bits a pixel");
    }
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> pixels(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // Copied row by row, since the rows of the X image may be padded beyond `width` * 4 bytes.
        std::memcpy(pixels.data() + row * static_cast<std::size_t>(y),
                    image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line, row);
    }
    XDestroyImage(image);
    return pixels;
}

std::vector<std::uint8_t> lumaOf(Display* display, Window root, int width, int height) {
    const auto pixels = pixelsOf(display, root, width, height);
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // This conversion gives limited-range luma: black is about 16 and white about 235, as in
    // ordinary video.
    libyuv::ARGBToI400(pixels.data(), width * 4, plane.data(), width, width, height);
    return plane;
}

}  // namespace

std::vector<std::uint8_t> ScreenScript::luma() {
    return lumaOf(impl_->display, impl_->root, impl_->width, impl_->height);
}

std::vector<std::uint8_t> ScreenScript::pixels() {
    return pixelsOf(impl_->display, impl_->root, impl_->width, impl_->height);
}

std::vector<std::uint8_t> readScreenLuma(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) throw std::runtime_error("cannot open X display " + displayName);
    const int screen = DefaultScreen(display);
    // The connection belongs to this call and is closed on both ways out, as reading the screen
    // may throw.
    try {
        auto plane = lumaOf(display, RootWindow(display, screen), DisplayWidth(display, screen),
                            DisplayHeight(display, screen));
        XCloseDisplay(display);
        return plane;
    } catch (...) {
        XCloseDisplay(display);
        throw;
    }
}

// `stride` is the distance between rows and may exceed `width`. The result is empty when the
// picture is too small, a block is neither dark nor bright, or the check does not match.
std::optional<std::uint32_t> readStep(const std::uint8_t* luma, int stride, int width, int height) {
    if (width < barcodeBits * barcodeBlock || height < barcodeBlock) return std::nullopt;
    const int left = width - barcodeBits * barcodeBlock;
    std::uint32_t code = 0;
    for (int bit = 0; bit < barcodeBits; ++bit) {
        // The middle of each block: its edges blur in a compressed picture.
        int sum = 0;
        for (int row = 4; row < 12; ++row) {
            const std::uint8_t* line =
                luma + static_cast<std::ptrdiff_t>(row) * stride + left + bit * barcodeBlock;
            for (int column = 4; column < 12; ++column) sum += line[column];
        }
        // The inner 8 x 8 pixels of the block, hence 64.
        const int mean = sum / 64;
        // Clean blocks lie near 16 or 235. A mean from 81 to 169 is too far from both, and no step
        // is better than a wrong one.
        if (mean > 80 && mean < 170) return std::nullopt;
        if (mean >= 170) code |= 1u << bit;
    }
    const std::uint32_t step = code & 0xfffffu;
    // Catches blocks that were read clearly but wrongly: a code with step 0x12 passes only with
    // check 6.
    if ((code >> 20) != checkOf(step)) return std::nullopt;
    return step;
}

}  // namespace rh::bench
