#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/display_geometry.h"

namespace rh {

// Synthetic input posted into the desktop's event stream. Main thread only. Each post answers
// false when the event could not be made or posted; callers carry on with the next one.
class EventPoster {
public:
    enum class MouseEvent { leftDown, leftUp, rightDown, rightUp, moved, leftDragged, rightDragged };
    enum class MouseButton { left, right };

    virtual ~EventPoster() = default;

    virtual bool postMouse(MouseEvent type, DisplayPoint at, MouseButton button) = 0;
    // A key press or release of a virtual key code with exactly these modifier flags
    // (InputRules' masks).
    virtual bool postKey(std::uint16_t virtualKey, bool down, std::uint64_t flags) = 0;
    // A key press or release carrying text: up to 20 UTF-16 code units.
    virtual bool postUnicode(const std::u16string& chunk, bool down) = 0;
    // Line scrolling of the first wheel; positive is up.
    virtual bool postScroll(std::int32_t lines) = 0;
    // The main display's rectangle in global display points; nothing when there is none.
    virtual std::optional<DisplayRect> mainDisplayBounds() const = 0;
};

}  // namespace rh
