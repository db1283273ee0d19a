#pragma once

#include <memory>

#include "platform/pixel_buffer.h"

namespace rh {

// Draws the video fixture's 1920 × 1080 test picture: a dark grid, Chinese and Latin text at
// several sizes, the frame number and a marker that moves from frame to frame.
//
// Text needs a Qt GUI application for its fonts; when the process has none, this object brings
// up an off-screen one for its own lifetime, so no display is needed. Create and use it on the
// main thread.
class SyntheticPicture {
public:
    SyntheticPicture();
    ~SyntheticPicture();
    SyntheticPicture(const SyntheticPicture&) = delete;
    SyntheticPicture& operator=(const SyntheticPicture&) = delete;

    // Draws frame `index` (from 0) of `count` over the whole buffer. False when the buffer
    // cannot be drawn into.
    bool draw(PixelBuffer& buffer, int index, int count);

private:
    struct Application;
    std::unique_ptr<Application> application_;
};

}  // namespace rh
