#include "platform/linux/x_display.h"

#include <mutex>

namespace rh {
namespace {

// One for the whole process, as the library's records are.
std::mutex& connectionLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void XDisplayCloser::operator()(Display* display) const {
    std::lock_guard guard(connectionLock());
    XCloseDisplay(display);
}

XDisplayHandle openXDisplay(const std::string& name, const std::function<void(Display*)>& setUp) {
    std::lock_guard guard(connectionLock());
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display && setUp) setUp(display);
    return XDisplayHandle(display);
}

}  // namespace rh
