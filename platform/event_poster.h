#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/display_geometry.h"

namespace rh {

// A modifier key held with a key press.
enum class Modifier : std::uint8_t { shift = 1, control = 2, alt = 4, meta = 8 };

// A set of modifiers; the posters press them in the order of `all`.
class Modifiers {
public:
    static constexpr Modifier all[] = {Modifier::shift, Modifier::control, Modifier::alt, Modifier::meta};

    constexpr Modifiers() = default;
    constexpr Modifiers(std::initializer_list<Modifier> modifiers) {
        for (const Modifier m : modifiers) add(m);
    }

    constexpr bool contains(Modifier m) const { return (bits_ & static_cast<std::uint8_t>(m)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr void add(Modifier m) { bits_ |= static_cast<std::uint8_t>(m); }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;

private:
    std::uint8_t bits_ = 0;
};

// Synthetic input posted into the desktop's event stream. Main thread only. Each post answers
// false when the event could not be made or posted; callers carry on with the next one.
class EventPoster {
public:
    enum class MouseEvent { leftDown, leftUp, rightDown, rightUp, moved, leftDragged, rightDragged };
    enum class MouseButton { left, right };

    virtual ~EventPoster() = default;

    virtual bool postMouse(MouseEvent type, DisplayPoint at, MouseButton button) = 0;
    // A press or release of the physical key named by a browser's KeyboardEvent.code value
    // ("KeyA", "Digit1", "ShiftLeft", "ArrowUp", "F5", "Numpad7"...), whatever the keyboard layout.
    // A key-down first presses the modifiers in `modifiers` that are not yet held on the poster's
    // behalf; a key-up lets go of those not in `modifiers` after the key. False for a name the
    // poster does not know (the modifiers are still brought to `modifiers`).
    virtual bool postKey(std::string_view key, bool down, Modifiers modifiers) = 0;
    // Types UTF-8 text, each character pressed and let go in order; a byte that is not UTF-8
    // types U+FFFD.
    virtual bool postText(std::string_view text) = 0;
    // Line scrolling of the first wheel; positive is up.
    virtual bool postScroll(std::int32_t lines) = 0;
    // The main display's rectangle in global display points; nothing when there is none.
    virtual std::optional<DisplayRect> mainDisplayBounds() const = 0;
};

}  // namespace rh
