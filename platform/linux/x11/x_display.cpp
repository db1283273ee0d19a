/*
 * Puts opening and closing of X connections behind one process-wide mutex, and turns Xlib's report
 * of a lost connection into an immediate end of the process.
 */
#include "platform/linux/x11/x_display.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace rh {
namespace {

// One for the whole process, as the library's records are.
std::mutex& connectionLock() {
    static std::mutex lock;
    return lock;
}

int xServerWentAway(Display* display) {
    const char* name = display ? DisplayString(display) : nullptr;
    quitBecauseTheXServerWentAway(name ? name : "");
}

}  // namespace

void quitBecauseTheXServerWentAway(const std::string& display) {
    // Only the first thread to notice speaks; the others wait for the end.
    static std::atomic_flag said;
    // The flag's old value is false for the first caller, which writes and exits, and true for
    // later ones, which go on to the loop.
    if (!said.test_and_set()) {
        const std::string line = "remote-host: the connection to the X server" +
                                 (display.empty() ? std::string() : " of display " + display) +
                                 " was lost; quitting.\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
        _exit(1);
    }
    // pause() returns after a handled signal, hence the loop; going back to Xlib would let it call
    // exit().
    for (;;) pause();
}

void quitWhenTheXServerGoesAway() { XSetIOErrorHandler(xServerWentAway); }

void XDisplayCloser::operator()(Display* display) const {
    std::lock_guard guard(connectionLock());
    XCloseDisplay(display);
}

XDisplayHandle openXDisplay(const std::string& name, const std::function<void(Display*)>& setUp) {
    std::lock_guard guard(connectionLock());
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    // The lock is held here and is not recursive, so a `setUp` that opens or closes a handle would
    // deadlock.
    if (display && setUp) setUp(display);
    return XDisplayHandle(display);
}

}  // namespace rh
