#pragma once

#include <memory>
#include <string>

namespace rh::test {

// One window on an X display, filled with a colour that changes on request, so that the
// screen keeps changing for a capture. Near 0x3366cc; Xlib stays out of the header.
class MovingContent {
public:
    // Throws std::runtime_error when the display cannot be reached.
    explicit MovingContent(const std::string& display);
    // A window of another place, size and colour (0xRRGGBB).
    MovingContent(const std::string& display, int x, int y, int width, int height, unsigned long colour);
    ~MovingContent();
    MovingContent(const MovingContent&) = delete;
    MovingContent& operator=(const MovingContent&) = delete;

    // Shows the next colour and waits until the server has drawn it.
    void change();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rh::test
