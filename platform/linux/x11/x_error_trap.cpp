#include "platform/linux/x11/x_error_trap.h"

#include <atomic>

namespace rh {
namespace {

// The one trap that is active. Xlib's handler takes no user data, so what the handler needs lives
// here; it is written only by the thread that holds `lock`.
struct ActiveTrap {
    std::mutex lock;
    std::atomic<Display*> display{nullptr};
    std::atomic<int> firstError{0};
    std::atomic<XErrorHandler> previous{nullptr};
};

ActiveTrap& activeTrap() {
    static ActiveTrap trap;
    return trap;
}

int catchError(Display* display, XErrorEvent* event) {
    ActiveTrap& trap = activeTrap();
    if (display == trap.display.load()) {
        int none = 0;
        trap.firstError.compare_exchange_strong(none, event->error_code);
        return 0;
    }
    if (XErrorHandler previous = trap.previous.load()) return previous(display, event);
    return 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : hold_(activeTrap().lock), display_(display) {
    ActiveTrap& trap = activeTrap();
    trap.firstError = 0;
    trap.display = display;
    previous_ = XSetErrorHandler(&catchError);
    trap.previous = previous_;
}

XErrorTrap::~XErrorTrap() {
    ActiveTrap& trap = activeTrap();
    XSetErrorHandler(previous_);
    trap.display = nullptr;
    trap.previous = nullptr;
}

int XErrorTrap::syncAndTakeError() {
    XSync(display_, False);
    return activeTrap().firstError.exchange(0);
}

}  // namespace rh
