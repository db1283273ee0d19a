/*
 * Runs the X11 capture code against private Xvfb servers and compares the pictures with what the
 * tests drew there. The drawing helpers use connections of their own and wait for the server after
 * a drawing, so a capture that follows on another connection finds it done. The synchronous tests
 * call prepare() and then capture(), and look at status, serial, changed parts and pixels; the
 * queued tests wait for a change report and take the picture on the queue. Many checks depend on
 * who still holds an earlier picture, since that decides whether its buffer may be updated in
 * place. The last tests pass pictures on to the JPEG encoder and decode the result.
 */
#include "platform/linux/x11/x11_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/codec/jpeg.h"
#include "platform/linux/picture/pictures.h"
#include "platform/linux/serial_queue.h"
#include "tests/support/processes.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: it comes last.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>

namespace rh {
namespace {

using namespace std::chrono_literals;

struct Colour {
    int red = 0;
    int green = 0;
    int blue = 0;
    // Packs the channels as 0xRRGGBB, so kBlue becomes 0x3366cc. Painter hands this straight to
    // the server as a pixel value, which fits a 24-bit true colour screen with red in the high
    // byte.
    unsigned long pixel() const {
        return (static_cast<unsigned long>(red) << 16) | (static_cast<unsigned long>(green) << 8) |
               static_cast<unsigned long>(blue);
    }
};

constexpr Colour kBlue{0x33, 0x66, 0xcc};
constexpr Colour kOrange{0xee, 0x88, 0x22};

// Reads one pixel of a BGRX picture: four bytes per pixel, blue first, so red is at offset 2. Rows
// are found through the stride, which may exceed width * 4. Nothing checks x and y, so they must
// lie inside the picture, and a planar picture cannot be read this way.
Colour colourAt(const PixelBuffer& picture, int x, int y) {
    const auto* pixel = picture.pixels().data() + static_cast<std::size_t>(y) * picture.stride + x * 4;
    return {pixel[2], pixel[1], pixel[0]};
}

::testing::AssertionResult near(const Colour& actual, const Colour& expected, int tolerance) {
    // Each channel is compared on its own and the tolerance is inclusive: with 2, a red of 0x35
    // still matches 0x33 and 0x36 does not.
    if (std::abs(actual.red - expected.red) <= tolerance &&
        std::abs(actual.green - expected.green) <= tolerance &&
        std::abs(actual.blue - expected.blue) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "colour " << actual.red << "," << actual.green << "," << actual.blue << " is not near "
           << expected.red << "," << expected.green << "," << expected.blue;
}

// A client of the test's X server that draws what the capture is to see: one window of a plain
// colour, the crosshair cursor over it, and the pointer where the test puts it.
class Painter {
public:
    Painter(const std::string& display, int x, int y, int width, int height, Colour colour) {
        display_ = XOpenDisplay(display.c_str());
        // Nothing has been created yet, so throwing here leaves nothing to release; the destructor
        // does not run for an object whose constructor threw.
        if (!display_) throw std::runtime_error("painter cannot connect");
        const Window root = DefaultRootWindow(display_);
        XSetWindowAttributes attributes{};
        // Override-redirect keeps a window manager from moving or decorating the window, so it
        // lies exactly at the coordinates the tests compute with.
        attributes.override_redirect = True;
        // The server paints the background by itself when the window is mapped, so the painter
        // needs no event loop to answer expose events.
        attributes.background_pixel = colour.pixel();
        window_ = XCreateWindow(display_, root, x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        cursor_ = XCreateFontCursor(display_, XC_crosshair);
        // The cursor belongs to this window: the crosshair shows only while the pointer is over
        // it, and elsewhere the cursor of the window found there applies.
        XDefineCursor(display_, window_, cursor_);
        XMapRaised(display_, window_);
        // XSync returns once the server has handled the requests. A mere flush would let a capture
        // on another connection run before the window is on the screen.
        XSync(display_, False);
    }
    // The cursor and the window are released through the connection, so it has to be closed last.
    ~Painter() {
        XFreeCursor(display_, cursor_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    // A copy would free the same window and close the same connection a second time.
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    void fill(Colour colour) {
        XSetWindowBackground(display_, window_, colour.pixel());
        // Setting the background changes no pixel that is already drawn; clearing the window is
        // what repaints it in the new colour.
        XClearWindow(display_, window_);
        XSync(display_, False);
    }
    void movePointer(int x, int y) {
        // With None as the source window the move is unconditional, and the root window as
        // destination makes x and y absolute screen coordinates.
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    Window window_ = None;
    Cursor cursor_ = None;
};

CaptureOptions optionsFor(int width, int height, bool showsCursor = false, double interval = 0.02) {
    CaptureOptions options;
    options.width = width;
    options.height = height;
    options.minimumInterval = interval;
    options.showsCursor = showsCursor;
    return options;
}

// Whether some pixel of the square of `radius` around (x, y) is not `background`.
bool drawnAround(const PixelBuffer& picture, int x, int y, int radius, Colour background) {
    // Looks at (2 * radius + 1) squared pixels, 25 by 25 for a radius of 12, and stops at the
    // first one that differs by more than 2 in a channel. The whole square must lie inside the
    // picture, as colourAt does not check.
    for (int row = y - radius; row <= y + radius; ++row) {
        for (int column = x - radius; column <= x + radius; ++column) {
            if (!near(colourAt(picture, column, row), background, 2)) return true;
        }
    }
    return false;
}

// The tests derive one scale from the two widths and use it for both axes, so screen and picture
// must have the same proportions: 3840x2160 to 1920x1080 gives 0.5 both ways.
struct SizeCase {
    int screenWidth;
    int screenHeight;
    int pictureWidth;
    int pictureHeight;
};

class X11ScreenSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(X11ScreenSizeTest, CapturesTheWindowAtThePictureSize) {
    const SizeCase size = GetParam();
    test::XvfbServer xvfb(size.screenWidth, size.screenHeight);
    // The window covers columns 800 to 1199 and rows 400 to 699, so its centre is near (1000,
    // 550). At a scale of 0.5 that is read at (500, 275), and the point outside, 790, at column
    // 395, left of the edge at 400.
    Painter painter(xvfb.display(), 800, 400, 400, 300, kBlue);
    X11Screen screen(xvfb.display());
    EXPECT_EQ(screen.mainDisplaySize(), (DisplaySize{size.screenWidth, size.screenHeight}));

    screen.prepare(optionsFor(size.pictureWidth, size.pictureHeight));
    // Asked only after prepare(), as in the other tests that look at it.
    EXPECT_TRUE(screen.sharedMemory());
    auto result = screen.capture();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, CaptureStatus::complete);
    const PixelBuffer& picture = *result->picture;
    EXPECT_EQ(picture.width, size.pictureWidth);
    EXPECT_EQ(picture.height, size.pictureHeight);
    EXPECT_GE(picture.stride, picture.width * 4);
    const double scale = static_cast<double>(size.pictureWidth) / size.screenWidth;
    const int centreX = static_cast<int>(1000 * scale);
    const int centreY = static_cast<int>(550 * scale);
    EXPECT_TRUE(near(colourAt(picture, centreX, centreY), kBlue, 2));
    // Just outside the window, the screen is not the window's colour.
    EXPECT_FALSE(near(colourAt(picture, static_cast<int>(790 * scale), centreY), kBlue, 2));
}

// Only what changed is read and copied again: each new picture says where it differs from the one
// before, and it is, pixel for pixel, what a capture of the whole screen makes, whether it was
// brought up to date in place or filled anew because the previous one was still held.
TEST_P(X11ScreenSizeTest, ANewPictureDiffersOnlyWhereTheScreenChanged) {
    const SizeCase size = GetParam();
    test::XvfbServer xvfb(size.screenWidth, size.screenHeight);
    Painter background(xvfb.display(), 0, 0, size.screenWidth, size.screenHeight, kBlue);
    // Same colour as the background and mapped after it, so it lies on top unseen: the first
    // picture is plain blue, and filling this window later changes a known rectangle only.
    Painter small(xvfb.display(), 600, 300, 100, 60, kBlue);
    const CaptureOptions options = optionsFor(size.pictureWidth, size.pictureHeight);
    X11Screen screen(xvfb.display());
    screen.prepare(options);
    auto first = screen.capture();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->picture->serial, 1u);
    first.reset();  // nobody holds it: the next picture is this one, brought up to date

    const double scale = static_cast<double>(size.pictureWidth) / size.screenWidth;
    // The two rounds take different paths. In the first, nobody holds a picture and the buffer can
    // be updated in place; in the second, `first` holds the orange picture, so the blue one needs
    // another buffer.
    for (const Colour colour : {kOrange, kBlue}) {
        small.fill(colour);
        auto next = screen.capture();
        ASSERT_TRUE(next);
        ASSERT_EQ(next->status, CaptureStatus::complete);
        // Empty in the first round, so this check runs only in the second, where the held picture
        // must still be orange although the screen is blue again.
        if (first) {
            // Held across the capture, the previous picture still shows what it showed.
            EXPECT_TRUE(
                near(colourAt(*first->picture, static_cast<int>(650 * scale), static_cast<int>(330 * scale)),
                     kOrange, 2));
        }
        const PixelBuffer& picture = *next->picture;
        // The window, on whole blocks of 16 pixels, with the scaler's margin.
        const int left = static_cast<int>(600 * scale) / 16 * 16 - 16;
        // Rounds down to a block and then goes one block further out. At full size 300 becomes 288
        // and then 272; at half size 150 becomes 144 and then 128.
        const int top = static_cast<int>(300 * scale) / 16 * 16 - 16;
        // Rounds up to a block and adds one block of margin: 700 becomes 704 and then 720, and at
        // half size 350 becomes 352 and then 368. These are exclusive ends, compared with x +
        // width and y + height.
        const int right = static_cast<int>(700 * scale + 16) / 16 * 16 + 16;
        const int bottom = static_cast<int>(360 * scale + 16) / 16 * 16 + 16;
        // Without this check an empty list would pass the loop below without testing anything.
        ASSERT_FALSE(picture.changed.empty());
        for (const PixelRect& part : picture.changed) {
            EXPECT_GE(part.x, left);
            EXPECT_GE(part.y, top);
            EXPECT_LE(part.x + part.width, right);
            EXPECT_LE(part.y + part.height, bottom);
        }
        EXPECT_TRUE(near(colourAt(picture, static_cast<int>(650 * scale), static_cast<int>(330 * scale)), colour, 2));

        // A new screen object has no earlier picture to build on, so its first capture reads
        // everything and can serve as the reference.
        X11Screen whole(xvfb.display());
        whole.prepare(options);
        const auto reference = whole.capture();
        ASSERT_TRUE(reference);
        for (int row = 0; row < picture.height; ++row) {
            const auto* ours = picture.pixels().data() + static_cast<std::ptrdiff_t>(row) * picture.stride;
            const auto* theirs = reference->picture->pixels().data() +
                                 static_cast<std::ptrdiff_t>(row) * reference->picture->stride;
            // Compares only the width * 4 bytes that hold pixels; the two strides may differ, and
            // padding at the end of a row does not count.
            ASSERT_TRUE(std::equal(ours, ours + picture.width * 4, theirs)) << "row " << row;
        }
        first = std::move(next);  // held this time: the next picture is a new one
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, X11ScreenSizeTest,
                         ::testing::Values(SizeCase{1280, 800, 1280, 800}, SizeCase{3840, 2160, 1920, 1080}));

// Reconfigures the test's X server through RandR, as a display settings tool would.
class ScreenSettings {
public:
    explicit ScreenSettings(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("cannot connect");
        root_ = DefaultRootWindow(display_);
        resources_ = XRRGetScreenResourcesCurrent(display_, root_);
        // Takes the first output, so the server must offer at least one.
        output_ = resources_->outputs[0];
        // Read once, here. Both methods below use the CRTC it names, so the output must be driven
        // by one when this object is made.
        info_ = XRRGetOutputInfo(display_, resources_, output_);
    }
    ~ScreenSettings() {
        XRRFreeOutputInfo(info_);
        XRRFreeScreenResources(resources_);
        XCloseDisplay(display_);
    }
    ScreenSettings(const ScreenSettings&) = delete;
    ScreenSettings& operator=(const ScreenSettings&) = delete;

    // Shows the one output at (x, y) in a new mode of the given size and makes it the primary one.
    void primaryOutput(int x, int y, unsigned width, unsigned height) {
        // The mode refers to the characters of this string, so it must live until XRRCreateMode
        // has sent them.
        std::string name = "test-" + std::to_string(width) + "x" + std::to_string(height);
        XRRModeInfo mode{};
        mode.width = width;
        mode.height = height;
        mode.name = name.data();
        mode.nameLength = static_cast<unsigned>(name.size());
        // Clock and totals have to form a plausible mode: for 800x600 the totals are 1056 and 628,
        // and 40000000 / (1056 * 628) is about 60 frames a second.
        mode.dotClock = 40000000;
        mode.hTotal = width + 256;
        mode.vTotal = height + 28;
        const RRMode created = XRRCreateMode(display_, root_, &mode);
        // A CRTC accepts only a mode that its output lists, so the mode is created, then added to
        // the output, and only then set.
        XRRAddOutputMode(display_, output_, created);
        XSync(display_, False);
        // Zero is RandR's success status. A failed ASSERT leaves only this helper; the calling
        // test goes on.
        ASSERT_EQ(XRRSetCrtcConfig(display_, resources_, info_->crtc, CurrentTime, x, y, created, RR_Rotate_0,
                                   &output_, 1),
                  0);
        XRRSetOutputPrimary(display_, root_, output_);
        XSync(display_, False);
    }
    // Turns the output off and shrinks the screen.
    void shrink(int width, int height) {
        // The CRTC is turned off first because RandR refuses a screen size that does not contain
        // every active CRTC.
        ASSERT_EQ(XRRSetCrtcConfig(display_, resources_, info_->crtc, CurrentTime, 0, 0, None, RR_Rotate_0,
                                   nullptr, 0),
                  0);
        // The last two arguments are the size in millimetres, here just a quarter of the pixel
        // counts.
        XRRSetScreenSize(display_, root_, width, height, width / 4, height / 4);
        XSync(display_, False);
    }

private:
    Display* display_;
    Window root_;
    XRRScreenResources* resources_;
    RROutput output_;
    XRROutputInfo* info_;
};

TEST(X11ScreenTest, CapturesThePrimaryOutputOnly) {
    test::XvfbServer xvfb(1280, 800);
    ScreenSettings settings(xvfb.display());
    settings.primaryOutput(100, 50, 800, 600);
    // In the output's own coordinates this window starts at (100, 100), so picture point (150,
    // 150) is its middle. If the origin were ignored, that point would be read at screen (150,
    // 150), which lies left of the window.
    Painter inside(xvfb.display(), 200, 150, 100, 100, kBlue);
    // Columns 0 to 99 and rows 0 to 49: it ends exactly where the output begins, so orange at
    // picture point (0, 0) would reveal a wrong origin.
    Painter outside(xvfb.display(), 0, 0, 100, 50, kOrange);
    X11Screen screen(xvfb.display());
    EXPECT_EQ(screen.mainDisplaySize(), (DisplaySize{800, 600}));

    screen.prepare(optionsFor(800, 600));
    auto result = screen.capture();
    ASSERT_TRUE(result);
    EXPECT_TRUE(near(colourAt(*result->picture, 150, 150), kBlue, 2)) << "origin at the output's corner";
    EXPECT_FALSE(near(colourAt(*result->picture, 0, 0), kOrange, 2));

    // Drawing outside the output changes nothing the capture shows.
    outside.fill(kBlue);
    auto again = screen.capture();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, CaptureStatus::idle);
    inside.fill(kOrange);
    auto changed = screen.capture();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, CaptureStatus::complete);
}

TEST(X11ScreenTest, IsIdleUntilTheScreenChanges) {
    test::XvfbServer xvfb(1280, 800);
    Painter painter(xvfb.display(), 100, 100, 200, 200, kBlue);
    X11Screen screen(xvfb.display());
    screen.prepare(optionsFor(1280, 800));

    auto first = screen.capture();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, CaptureStatus::complete);
    for (int i = 0; i < 3; ++i) {
        auto again = screen.capture();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, CaptureStatus::idle) << i;
        EXPECT_EQ(again->picture, first->picture) << "an idle capture repeats the last picture";
    }

    painter.fill(kOrange);
    auto changed = screen.capture();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, CaptureStatus::complete);
    EXPECT_TRUE(near(colourAt(*changed->picture, 200, 200), kOrange, 2));
    // `first` is still held here, so the orange picture had to go into a different buffer.
    EXPECT_TRUE(near(colourAt(*first->picture, 200, 200), kBlue, 2)) << "a delivered picture is never reused";
}

TEST(X11ScreenTest, DrawsTheCursorOnlyWhenItIsShown) {
    test::XvfbServer xvfb(1280, 800);
    Painter painter(xvfb.display(), 100, 100, 400, 400, kBlue);
    // The squares of radius 12 around (300, 300) and (200, 200) do not overlap, and both lie
    // inside the window. Any pixel in them that is not blue therefore comes from the cursor.
    painter.movePointer(300, 300);

    X11Screen hidden(xvfb.display());
    hidden.prepare(optionsFor(1280, 800, false));
    auto plain = hidden.capture();
    ASSERT_TRUE(plain);
    EXPECT_FALSE(drawnAround(*plain->picture, 300, 300, 12, kBlue));

    X11Screen shown(xvfb.display());
    shown.prepare(optionsFor(1280, 800, true));
    auto withCursor = shown.capture();
    ASSERT_TRUE(withCursor);
    EXPECT_TRUE(drawnAround(*withCursor->picture, 300, 300, 12, kBlue));
    EXPECT_FALSE(drawnAround(*withCursor->picture, 200, 200, 12, kBlue)) << "the cursor is drawn where it is";

    // Moving the pointer changes a picture that shows the cursor, and only that one.
    painter.movePointer(200, 200);
    auto hiddenAfterMove = hidden.capture();
    ASSERT_TRUE(hiddenAfterMove);
    EXPECT_EQ(hiddenAfterMove->status, CaptureStatus::idle);
    auto shownAfterMove = shown.capture();
    ASSERT_TRUE(shownAfterMove);
    EXPECT_EQ(shownAfterMove->status, CaptureStatus::complete);
    EXPECT_TRUE(drawnAround(*shownAfterMove->picture, 200, 200, 12, kBlue));
    EXPECT_FALSE(drawnAround(*shownAfterMove->picture, 300, 300, 12, kBlue));
    // The picture held meanwhile still shows the pointer where it was.
    EXPECT_TRUE(drawnAround(*withCursor->picture, 300, 300, 12, kBlue));
    EXPECT_FALSE(drawnAround(*withCursor->picture, 200, 200, 12, kBlue));

    // Let go of, the picture is brought up to date: the pointer leaves no trace where it was.
    shownAfterMove.reset();
    painter.movePointer(300, 300);
    auto movedBack = shown.capture();
    ASSERT_TRUE(movedBack);
    EXPECT_TRUE(drawnAround(*movedBack->picture, 300, 300, 12, kBlue));
    EXPECT_FALSE(drawnAround(*movedBack->picture, 200, 200, 12, kBlue));
}

// The shared segments this process created, as the kernel lists them.
struct Segment {
    unsigned mode = 0;
    int attached = 0;
};
// Returns an empty list when the table cannot be opened, so a caller that expects a segment must
// check the count.
std::vector<Segment> ownSegments() {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the header
    std::vector<Segment> segments;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0;
        long id = 0;
        std::string perms;
        long size = 0;
        long creator = 0;
        long last = 0;
        int attached = 0;
        fields >> key >> id >> perms >> size >> creator >> last >> attached;
        // The creator's process id leaves out segments made by the X server or other programs. The
        // permissions are printed in octal, hence base 8: "1600" gives mode 01600, which is 0600
        // with the removal mark 01000.
        if (creator == ::getpid())
            segments.push_back({static_cast<unsigned>(std::stoul(perms, nullptr, 8)), attached});
    }
    return segments;
}

TEST(X11ScreenTest, SharesPixelsOnlyWithTheServerAndRemovesTheSegmentEarly) {
    test::XvfbServer xvfb(640, 480);
    X11Screen screen(xvfb.display());
    screen.prepare(optionsFor(640, 480));
    ASSERT_TRUE(screen.sharedMemory());
    const auto segments = ownSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].mode & 0777, 0600u);
    constexpr unsigned markedForRemoval = 01000;  // SHM_DEST
    // A segment marked for removal stays usable while it is attached and disappears with the last
    // detach, so none is left behind even if the process is killed.
    EXPECT_NE(segments[0].mode & markedForRemoval, 0u);
    EXPECT_EQ(segments[0].attached, 2) << "this process and the X server";
}

// An X server without MIT-SHM, as a remote display would be.
class XvfbWithoutSharedMemory {
public:
    XvfbWithoutSharedMemory() {
        int fds[2];
        // Close-on-exec keeps both ends from leaking into other child processes; the write end is
        // named in the options because this child needs it.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        test::ChildProcess::Options options;
        options.passFd = fds[1];
        // With -displayfd the server picks a free display number itself and writes it to the
        // descriptor once it accepts clients, so parallel tests do not collide. -noreset keeps it
        // from resetting when its last client disconnects.
        process_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                                  "0", "640x480x24", "-nolisten", "tcp", "-extension",
                                                  "MIT-SHM", "+extension", "DAMAGE", "-noreset"},
                         options);
        ::close(fds[1]);
        // The parent's copy of the write end is closed before reading; otherwise the pipe would
        // never reach its end if the server exited without writing.
        auto line = test::readLineFrom(fds[0], 20.0);
        ::close(fds[0]);
        if (!line || line->empty()) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + *line;
    }
    const std::string& display() const { return display_; }

private:
    // Optional because the process can be started only after the pipe exists, in the constructor's
    // body.
    std::optional<test::ChildProcess> process_;
    std::string display_;
};

TEST(X11ScreenTest, ReadsThroughTheConnectionWithoutSharedMemory) {
    XvfbWithoutSharedMemory xvfb;
    Painter painter(xvfb.display(), 100, 100, 200, 200, kBlue);
    X11Screen screen(xvfb.display());
    screen.prepare(optionsFor(320, 240));
    EXPECT_FALSE(screen.sharedMemory());
    auto result = screen.capture();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, CaptureStatus::complete);
    // The picture is half the screen's size, so (100, 100) shows screen point (200, 200), the
    // middle of the window.
    EXPECT_TRUE(near(colourAt(*result->picture, 100, 100), kBlue, 2));
}

// The planes a planar capture must hold: its BGRX twin's picture converted whole.
std::vector<std::uint8_t> planesOf(const PixelBuffer& picture) {
    PixelBuffer planes;
    // Lays out the planes for the given size first; the conversion then fills them over the
    // rectangle of the whole picture.
    makePlanar(planes, picture.width, picture.height);
    convertPart(picture.pixels().data(), picture.stride, planes, {0, 0, picture.width, picture.height});
    return planes.bytes;
}

// A planar capture (read a strip at a time, converted where the screen changed, the pointer drawn
// into the strip and read again where it left) holds, after every step, exactly the planes of a
// BGRX capture of the same screen converted whole; a picture held across a capture keeps its own.
void expectPlanesOfTheScreen(const std::string& display, int width, int height) {
    Painter background(display, 0, 0, width, height, kBlue);
    // Across the boundary of two strips of 64 rows, and reaching the right and bottom edges.
    Painter small(display, width - 130, 50, 130, 40, kBlue);
    Painter low(display, 200, height - 70, 300, 70, kBlue);
    // At row 60 the crosshair reaches across the strip boundary at row 64 already in the first
    // picture.
    background.movePointer(300, 60);
    CaptureOptions options = optionsFor(width, height, true);
    // Both screens watch the same display with the same options except for `planar`, so a
    // difference between their pictures can come only from the planar path.
    X11Screen bgrx(display);
    bgrx.prepare(options);
    options.planar = true;
    X11Screen planar(display);
    planar.prepare(options);

    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"first", [] {}},
        {"window across two strips", [&] { small.fill(kOrange); }},
        {"pointer moved across strips", [&] { background.movePointer(width - 100, 120); }},
        {"window under the pointer", [&] { small.fill(kBlue); }},
        {"bottom rows", [&] { low.fill(kOrange); }},
        {"pointer at the corner", [&] { background.movePointer(width - 3, height - 3); }},
    };
    std::shared_ptr<const PixelBuffer> held;
    std::vector<std::uint8_t> heldPlanes;
    for (std::size_t step = 0; step < steps.size(); ++step) {
        SCOPED_TRACE(steps[step].first);
        steps[step].second();
        // Nothing is drawn between the two captures, so both see the same screen.
        const auto ours = planar.capture();
        const auto theirs = bgrx.capture();
        ASSERT_TRUE(ours && theirs);
        ASSERT_EQ(ours->status, CaptureStatus::complete);
        const PixelBuffer& picture = *ours->picture;
        ASSERT_EQ(picture.format, PixelFormat::i420);
        ASSERT_TRUE(picture.wellFormed());
        // Each step has to yield exactly one new picture, so the serial runs from 1 to 6 along
        // with the steps.
        EXPECT_EQ(picture.serial, step + 1);
        const auto expected = planesOf(*theirs->picture);
        // The buffer may be longer than the planes but not shorter, or the comparison below would
        // read past its end.
        ASSERT_GE(picture.pixels().size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), picture.pixels().begin()));
        if (held) {
            EXPECT_TRUE(std::equal(heldPlanes.begin(), heldPlanes.end(), held->pixels().begin()))
                << "a held picture keeps its pixels";
        }
        // Every other picture is held across the next capture, the others are let go of.
        held = step % 2 == 0 ? ours->picture : nullptr;
        // The pictures of steps 0, 2 and 4 are held and checked one step later against these
        // planes; those of steps 1, 3 and 5 are released, so both ways of making the next picture
        // are used.
        heldPlanes = expected;
    }
    const auto idle = planar.capture();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->status, CaptureStatus::idle);
}

TEST(X11ScreenTest, PlanarPicturesAreTheScreenConverted) {
    // 750 rows: the last row of blocks is cut short.
    test::XvfbServer xvfb(1000, 750);
    // Neither side is a multiple of 16: 1000 is 62 blocks and 8 columns, 750 is 46 blocks and 14
    // rows. Blocks at the right and bottom edges are thus partial.
    expectPlanesOfTheScreen(xvfb.display(), 1000, 750);
}

TEST(X11ScreenTest, PlanarPicturesAreTheScreenConvertedWithoutSharedMemory) {
    XvfbWithoutSharedMemory xvfb;
    expectPlanesOfTheScreen(xvfb.display(), 640, 480);
}

TEST(X11ScreenTest, RefusesADisplayThatDoesNotExist) {
    EXPECT_THROW(X11Screen(":987654"), std::runtime_error);
}

// The change reports a backend made on its queue, handed to the test.
class Reports {
public:
    void changed(bool onQueue) {
        {
            std::lock_guard guard(lock_);
            ++changes_;
            // Stays true once set, so a single report from outside the queue is still visible at
            // the end of the test.
            offQueue_ = offQueue_ || !onQueue;
        }
        signal_.notify_all();
    }
    // Waits, at most 10 s, until `count` changes were reported.
    bool waitFor(int count) {
        std::unique_lock guard(lock_);
        // The count is a running total and is checked before sleeping, so a report that came
        // before the call is not missed. False means the time ran out.
        return signal_.wait_for(guard, 10s, [&] { return changes_ >= count; });
    }
    int count() {
        std::lock_guard guard(lock_);
        return changes_;
    }
    bool offQueue() {
        std::lock_guard guard(lock_);
        return offQueue_;
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    int changes_ = 0;
    bool offQueue_ = false;
};

// Runs `work` on `queue` and waits for it, at most 10 s.
template <typename Work>
void runOn(TaskQueue& queue, Work work) {
    // Shared with the task because the waiter can wake and return while set_value() is still
    // finishing on the queue; the task's copy keeps the promise alive until then.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue.post([done, &work] {
        work();
        done->set_value();
    });
    // Do not call this from a task on the same serial queue: the posted work could not start while
    // its caller waits, and the wait would time out.
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
}

TEST(X11CaptureTest, ReportsChangesOnTheQueueAndTakesThePictureThen) {
    test::XvfbServer xvfb(1280, 800);
    Painter painter(xvfb.display(), 100, 100, 200, 200, kBlue);
    X11CaptureFactory factory(xvfb.display());
    auto backend = factory.makeBackend();
    ASSERT_EQ(backend->mainDisplaySize(), (DisplaySize{1280, 800}));

    auto queue = std::make_shared<SerialQueue>("capture-test");
    Reports reports;
    backend->start(
        optionsFor(640, 400, true), queue, [&] { reports.changed(queue->isCurrent()); }, [] {});
    ASSERT_TRUE(reports.waitFor(1)) << "the first picture is due at once";
    std::optional<CapturedPicture> taken;
    const auto takeNow = [&] {
        // `taken` is written on the queue and read here without a lock; waiting for the future
        // orders the two.
        runOn(*queue, [&] { taken = backend->takePicture(); });
        return taken.has_value();
    };
    ASSERT_TRUE(takeNow());
    EXPECT_EQ(taken->status, CaptureStatus::complete);
    EXPECT_EQ(taken->picture->width, 640);
    EXPECT_TRUE(near(colourAt(*taken->picture, 100, 100), kBlue, 2));
    ASSERT_TRUE(takeNow());
    EXPECT_EQ(taken->status, CaptureStatus::idle) << "nothing changed";

    // A drawing is reported once, and the take that follows finds it.
    painter.fill(kOrange);
    // Totals since the start: one report for the first picture and one for this drawing; the
    // pointer move below makes it three.
    ASSERT_TRUE(reports.waitFor(2));
    ASSERT_TRUE(takeNow());
    EXPECT_EQ(taken->status, CaptureStatus::complete);
    EXPECT_TRUE(near(colourAt(*taken->picture, 100, 100), kOrange, 2));

    // So is a move of the shown pointer.
    painter.movePointer(700, 500);
    ASSERT_TRUE(reports.waitFor(3));
    ASSERT_TRUE(takeNow());
    EXPECT_EQ(taken->status, CaptureStatus::complete);

    // A drawing after a reported one and before the take is reported too: the owner can tell a
    // screen that changes faster than it takes pictures.
    const int beforeDrawing = reports.count();
    painter.fill(kBlue);
    // Waits for the first drawing's report before drawing again; otherwise both could be covered
    // by a single one.
    ASSERT_TRUE(reports.waitFor(beforeDrawing + 1));
    painter.fill(kOrange);
    ASSERT_TRUE(reports.waitFor(beforeDrawing + 2));
    ASSERT_TRUE(takeNow());
    EXPECT_EQ(taken->status, CaptureStatus::complete);
    EXPECT_TRUE(near(colourAt(*taken->picture, 100, 100), kOrange, 2));

    backend->stop();
    const int afterStop = reports.count();
    painter.fill(kBlue);
    painter.movePointer(300, 300);
    // The queue runs tasks in order, so once this empty one is done, a report posted before it
    // would have been counted.
    runOn(*queue, [] {});
    EXPECT_EQ(reports.count(), afterStop) << "nothing is reported once stop() returned";
    EXPECT_FALSE(reports.offQueue());
}

TEST(X11CaptureTest, ATakeFailsWhenTheScreenShrinksUnderIt) {
    test::XvfbServer xvfb(1280, 800);
    X11CaptureFactory factory(xvfb.display());
    auto backend = factory.makeBackend();
    auto queue = std::make_shared<SerialQueue>("capture-test");
    Reports reports;
    backend->start(optionsFor(640, 400), queue, [&] { reports.changed(true); }, [] {});
    ASSERT_TRUE(reports.waitFor(1));
    std::optional<CapturedPicture> taken;
    runOn(*queue, [&] { taken = backend->takePicture(); });
    ASSERT_TRUE(taken);

    // The screen is now smaller than the 1280x800 area the backend was started on. The temporary
    // closes its connection at the end of this statement, after the change has been made.
    ScreenSettings(xvfb.display()).shrink(640, 480);
    runOn(*queue, [&] { taken = backend->takePicture(); });
    // `taken` held a picture before, so finding it empty shows that this take itself returned
    // nothing.
    EXPECT_FALSE(taken);
    // The change callback refers to the local `reports`, so the backend is stopped before the test
    // returns and that object is gone.
    backend->stop();
}

TEST(TurboJpegTest, EncodesACaptureThatDecodesToThePicture) {
    test::XvfbServer xvfb(3840, 2160);
    // At half size this window covers columns 200 to 999 and rows 200 to 649, and the orange one
    // columns 1200 to 1599 and rows 600 to 899. The two points checked after decoding lie well
    // inside, away from edges that JPEG blurs.
    Painter painter(xvfb.display(), 400, 400, 1600, 900, kBlue);
    Painter second(xvfb.display(), 2400, 1200, 800, 600, kOrange);
    X11Screen screen(xvfb.display());
    screen.prepare(optionsFor(1920, 1080));
    auto result = screen.capture();
    ASSERT_TRUE(result);
    const PixelBuffer& picture = *result->picture;

    TurboJpegEncoder encoder;
    std::vector<std::size_t> sizes;
    for (int quality : {75, 65, 50}) {
        auto jpeg = encoder.encode(picture, quality);
        ASSERT_TRUE(jpeg) << quality;
        ASSERT_GE(jpeg->size(), 4u);
        // A JPEG stream begins with the bytes ff d8 and ends with ff d9, so these four checks
        // catch a truncated or padded result.
        EXPECT_EQ((*jpeg)[0], 0xff);
        EXPECT_EQ((*jpeg)[1], 0xd8);
        EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xff);
        EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xd9);
        sizes.push_back(jpeg->size());

        tjhandle decoder = tjInitDecompress();
        ASSERT_NE(decoder, nullptr);
        int width = 0;
        int height = 0;
        int subsampling = 0;
        int colourspace = 0;
        ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling,
                                      &colourspace),
                  0);
        ASSERT_EQ(width, 1920);
        ASSERT_EQ(height, 1080);
        PixelBuffer decoded;
        decoded.width = width;
        decoded.height = height;
        decoded.stride = width * 4;
        decoded.bytes.resize(static_cast<std::size_t>(decoded.stride) * height);
        // Decoded as BGRX, the byte order of the capture, so that colourAt and the comparison
        // below can read both buffers alike.
        ASSERT_EQ(tjDecompress2(decoder, jpeg->data(), jpeg->size(), decoded.bytes.data(), width,
                                decoded.stride, height, TJPF_BGRX, 0),
                  0);
        tjDestroy(decoder);

        EXPECT_TRUE(near(colourAt(decoded, 600, 300), kBlue, 6)) << quality;
        EXPECT_TRUE(near(colourAt(decoded, 1400, 750), kOrange, 6)) << quality;
        long long difference = 0;
        // Steps over whole pixels and leaves out the fourth byte, which carries no colour. One
        // index serves both buffers, which requires the picture's stride to equal the decoded one,
        // 1920 * 4 = 7680.
        for (std::size_t i = 0; i < decoded.bytes.size(); i += 4) {
            for (std::size_t channel = 0; channel < 3; ++channel) {
                difference += std::abs(int{decoded.bytes[i + channel]} - int{picture.pixels()[i + channel]});
            }
        }
        // The average over 1920 * 1080 * 3 = 6220800 channel values. It bounds the overall loss,
        // while the two points above only check plain areas.
        const double meanDifference = static_cast<double>(difference) / (1920.0 * 1080.0 * 3.0);
        EXPECT_LT(meanDifference, 4.0) << quality;
    }
    // The qualities were tried in falling order, so the sizes must not grow from one to the next.
    EXPECT_GE(sizes[0], sizes[1]);
    EXPECT_GE(sizes[1], sizes[2]);
}

TEST(TurboJpegTest, RefusesAPictureItCannotRead) {
    TurboJpegEncoder encoder;
    // One row short: 16 rows of 64 bytes need 1024 bytes, and only 960 are there.
    PixelBuffer tooShort{16, 16, 64, std::vector<std::uint8_t>(64 * 15)};
    EXPECT_FALSE(encoder.encode(tooShort, 75));
    // Enough bytes in total, but a row of 16 pixels needs 64 bytes and the stride says 32.
    PixelBuffer narrowStride{16, 16, 32, std::vector<std::uint8_t>(64 * 16)};
    EXPECT_FALSE(encoder.encode(narrowStride, 75));
    PixelBuffer fine{16, 16, 64, std::vector<std::uint8_t>(64 * 16)};
    EXPECT_TRUE(encoder.encode(fine, 75));
    // The same picture was accepted just before, so only the quality of 0 can be the reason for
    // the refusal.
    EXPECT_FALSE(encoder.encode(fine, 0));
}

}  // namespace
}  // namespace rh
