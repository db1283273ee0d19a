/*
 * Shows one plain window on an X display and recolours it on demand. The constructor connects,
 * maps the window and waits for the server; change then steps the background and repaints, using
 * the connection and step counter kept in Impl.
 */
#include "tests/support/moving_content.h"

#include <X11/Xlib.h>

#include <stdexcept>

namespace rh::test {

struct MovingContent::Impl {
    Display* display = nullptr;
    Window window = None;
    unsigned long colour = 0;
    int step = 0;
};

MovingContent::MovingContent(const std::string& display) : MovingContent(display, 100, 100, 400, 300, 0x3366cc) {}

MovingContent::MovingContent(const std::string& display, int x, int y, int width, int height, unsigned long colour)
    : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(display.c_str());
    if (!impl_->display) throw std::runtime_error("cannot connect");
    impl_->colour = colour;
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving, resizing or decorating the window.
    attributes.override_redirect = True;
    attributes.background_pixel = colour;
    impl_->window = XCreateWindow(impl_->display, DefaultRootWindow(impl_->display), x, y,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(impl_->display, impl_->window);
    XSync(impl_->display, False);
}

MovingContent::~MovingContent() {
    XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

void MovingContent::change() {
    // The offset runs through 0 to 199 and starts over. From 0x3366cc the first call shows
    // 0x3366cd; at step 52 the sum carries into green, giving 0x336700.
    impl_->step = (impl_->step + 1) % 200;
    XSetWindowBackground(impl_->display, impl_->window, impl_->colour + static_cast<unsigned long>(impl_->step));
    // Setting the background alone repaints nothing; clearing does.
    XClearWindow(impl_->display, impl_->window);
    XSync(impl_->display, False);
}

}  // namespace rh::test
