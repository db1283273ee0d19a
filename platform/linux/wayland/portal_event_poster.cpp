/*
 * Turns mouse, key, text and scroll events into calls on a RemoteDesktopInput and reports whether
 * they were accepted. Key events go through setModifiers, which compares the wanted set with
 * `pressed_`, the only state kept between calls, and sends just the difference. Mouse, text and
 * scroll events leave that set alone, so a modifier held since a key-down stays held until a later
 * key event or the destructor changes it.
 */
#include "platform/linux/wayland/portal_event_poster.h"

#include <cmath>
#include <cstdlib>
#include <iterator>

#include "platform/linux/keysyms.h"

namespace rh {
namespace {

constexpr std::int32_t leftButton = 272;   // BTN_LEFT
constexpr std::int32_t rightButton = 273;  // BTN_RIGHT

}  // namespace

PortalEventPoster::~PortalEventPoster() {
    setModifiers({});
}

bool PortalEventPoster::setModifiers(Modifiers wanted) {
    // Dereferenced unchecked, so linuxKey must know each name that modifierKeyName gives.
    const auto evdev = [](Modifier m) { return linuxKey(modifierKeyName(m))->evdev; };
    bool sent = true;
    // Releases run in the reverse of the press order and before any press. `&& sent` comes last so
    // that one failure does not skip the calls after it.
    for (auto m = std::rbegin(Modifiers::all); m != std::rend(Modifiers::all); ++m) {
        if (pressed_.contains(*m) && !wanted.contains(*m))
            sent = input_.keyboardKeycode(evdev(*m), false) && sent;
    }
    for (const Modifier m : Modifiers::all) {
        if (wanted.contains(m) && !pressed_.contains(m))
            sent = input_.keyboardKeycode(evdev(m), true) && sent;
    }
    pressed_ = wanted;
    return sent;
}

bool PortalEventPoster::postMouse(MouseEvent type, DisplayPoint at, MouseButton /*button*/) {
    if (!std::isfinite(at.x) || !std::isfinite(at.y)) return false;
    bool sent = input_.pointerMotion(at.x, at.y);
    switch (type) {
        case MouseEvent::leftDown:
        case MouseEvent::leftUp:
            sent = input_.pointerButton(leftButton, type == MouseEvent::leftDown) && sent;
            break;
        case MouseEvent::rightDown:
        case MouseEvent::rightUp:
            sent = input_.pointerButton(rightButton, type == MouseEvent::rightDown) && sent;
            break;
        case MouseEvent::moved:
        case MouseEvent::leftDragged:
        case MouseEvent::rightDragged:
            // The compositor makes a drag of any motion while a button is held.
            break;
    }
    return sent;
}

// Modifiers go down before the key and change only after its release, so the key is never seen
// without them. An unknown key still updates the modifiers but answers false.
bool PortalEventPoster::postKey(std::string_view key, bool down, Modifiers modifiers) {
    const auto known = linuxKey(key);
    bool sent = true;
    if (down) {
        sent = setModifiers(modifiers);
        if (known) sent = input_.keyboardKeycode(known->evdev, true) && sent;
    } else {
        if (known) sent = input_.keyboardKeycode(known->evdev, false);
        sent = setModifiers(modifiers) && sent;
    }
    return sent && known.has_value();
}

bool PortalEventPoster::postText(std::string_view text) {
    bool sent = true;
    for (const char32_t scalar : scalarsOf(text)) {
        const std::uint32_t symbol = keysymOf(scalar);
        sent = input_.keyboardKeysym(symbol, true) && sent;
        sent = input_.keyboardKeysym(symbol, false) && sent;
    }
    return sent;
}

bool PortalEventPoster::postScroll(std::int32_t lines) {
    if (lines == 0) return true;
    return input_.pointerAxisSteps(-lines);
}

}  // namespace rh
