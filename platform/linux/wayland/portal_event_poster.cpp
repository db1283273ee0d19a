#include "platform/linux/wayland/portal_event_poster.h"

#include <cmath>
#include <cstdlib>

#include "input/input_rules.h"
#include "platform/linux/keysyms.h"

namespace rh {
namespace {

constexpr std::int32_t leftButton = 272;   // BTN_LEFT
constexpr std::int32_t rightButton = 273;  // BTN_RIGHT

struct KeyCode {
    std::uint16_t virtualKey;
    std::int32_t evdev;
};
// InputRules' virtual key codes and the evdev codes of the same physical keys.
constexpr KeyCode keyCodes[] = {
    {36, 28},   {53, 1},    {51, 14},   {48, 15},   {123, 105}, {124, 106}, {126, 103}, {125, 108}, {49, 57},
    {117, 111}, {115, 102}, {119, 107}, {116, 104}, {121, 109}, {0, 30},    {11, 48},   {8, 46},    {2, 32},
    {14, 18},   {3, 33},    {5, 34},    {4, 35},    {34, 23},   {38, 36},   {40, 37},   {37, 38},   {46, 50},
    {45, 49},   {31, 24},   {35, 25},   {12, 16},   {15, 19},   {1, 31},    {17, 20},   {32, 22},   {9, 47},
    {13, 17},   {7, 45},    {16, 21},   {6, 44},    {29, 11},   {18, 2},    {19, 3},    {20, 4},    {21, 5},
    {23, 6},    {22, 7},    {26, 8},    {28, 9},    {25, 10},
};

// The modifier keys for the flags, in pressing order.
struct ModifierKey {
    InputRules::EventFlags flag;
    std::int32_t evdev;
};
constexpr ModifierKey modifierKeys[] = {
    {InputRules::shift, 42},      // KEY_LEFTSHIFT
    {InputRules::control, 29},    // KEY_LEFTCTRL
    {InputRules::alternate, 56},  // KEY_LEFTALT
    {InputRules::command, 125},   // KEY_LEFTMETA
};

}  // namespace

std::optional<std::int32_t> evdevKey(std::uint16_t virtualKey) {
    for (const KeyCode& key : keyCodes) {
        if (key.virtualKey == virtualKey) return key.evdev;
    }
    return std::nullopt;
}

PortalEventPoster::~PortalEventPoster() {
    setModifiers(0);
}

bool PortalEventPoster::setModifiers(std::uint64_t flags) {
    bool sent = true;
    for (std::size_t i = pressed_.size(); i-- > 0;) {
        if ((flags & modifierKeys[i].flag) == 0 && pressed_[i]) {
            sent = input_.keyboardKeycode(modifierKeys[i].evdev, false) && sent;
            pressed_[i] = false;
        }
    }
    for (std::size_t i = 0; i < pressed_.size(); ++i) {
        if ((flags & modifierKeys[i].flag) != 0 && !pressed_[i]) {
            sent = input_.keyboardKeycode(modifierKeys[i].evdev, true) && sent;
            pressed_[i] = true;
        }
    }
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

bool PortalEventPoster::postKey(std::uint16_t virtualKey, bool down, std::uint64_t flags) {
    const auto code = evdevKey(virtualKey);
    bool sent = true;
    if (down) {
        sent = setModifiers(flags);
        if (code) sent = input_.keyboardKeycode(*code, true) && sent;
    } else {
        if (code) sent = input_.keyboardKeycode(*code, false);
        sent = setModifiers(flags) && sent;
    }
    return sent && code.has_value();
}

bool PortalEventPoster::postUnicode(const std::u16string& chunk, bool down) {
    if (!down) return true;  // the key-down typed every character, each pressed and let go
    bool sent = true;
    for (const char32_t scalar : scalarsOf(chunk)) {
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
