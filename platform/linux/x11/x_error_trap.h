#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace rh {

// Catches the X protocol errors of one display for as long as it lives, instead of letting
// Xlib's default handler end the process. Xlib's error handler belongs to the whole process, so
// traps are taken one at a time across all threads; errors of other displays meanwhile go to the
// handler that was installed before. Keep the scope short (a few requests and a sync) and never
// nest traps.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits for the server to process every request sent so far and answers the code of the
    // first error caught for this display (0 when none).
    int syncAndTakeError();

private:
    std::unique_lock<std::mutex> hold_;
    Display* display_;
    XErrorHandler previous_;
};

}  // namespace rh
