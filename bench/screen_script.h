#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rh::bench {

// A deterministic desktop on an X display, step by step: a terminal listing files without end
// over the left two thirds of the screen, a gradient panel on the right, a window moving over
// both, and the step number as a barcode in the top right corner.
//
// Each step runs with the server grabbed, so that no other client (a capture) ever sees half a
// step, and changes only what a real desktop would: the terminal scrolls by whole lines within
// its window, the moving window moves, the barcode changes. The same steps on a screen of the
// same size give the same pixels, so any step can be drawn again later as the reference of a
// captured one. Xlib stays out of this header.
class ScreenScript {
public:
    // Takes over the whole screen of `display` with windows of its own and shows step 0.
    // Throws std::runtime_error when the display cannot be reached.
    explicit ScreenScript(const std::string& display);
    ~ScreenScript();
    ScreenScript(const ScreenScript&) = delete;
    ScreenScript& operator=(const ScreenScript&) = delete;

    int width() const;
    int height() const;
    // The step on screen.
    std::uint32_t step() const;
    // Shows the next step and waits until the server has drawn it.
    void next();
    // The screen's luma (BT.601, limited range, as the encoders' 4:2:0 input has it), one byte a
    // pixel, rows `width()` apart. The pointer is not part of it.
    std::vector<std::uint8_t> luma();
    // The screen's pixels as the X server holds them: 32 bits each, blue first, rows `width() * 4`
    // bytes apart. The pointer is not part of them.
    std::vector<std::uint8_t> pixels();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The luma of the whole screen of `display`, as ScreenScript::luma() reads it.
std::vector<std::uint8_t> readScreenLuma(const std::string& display);

// The step number that ScreenScript's barcode shows in a luma picture of its screen's size;
// nothing when the barcode cannot be read (a damaged or foreign picture).
std::optional<std::uint32_t> readStep(const std::uint8_t* luma, int stride, int width, int height);

}  // namespace rh::bench
