#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event_poster.h"
#include "platform/utf8.h"

namespace rh {

// A physical key as X11 and the Wayland compositors know it: the browser's KeyboardEvent.code
// name, the XKB name of the key in that position and its Linux input event code (evdev).
struct LinuxKey {
    std::string_view name;
    std::string_view xkbName;
    std::int32_t evdev;
};

// The keys of a 105-key PC keyboard. Under the evdev rules an X key code is the evdev code + 8.
// clang-format off
inline constexpr LinuxKey linuxKeys[] = {
    {"Escape", "ESC", 1},          {"Digit1", "AE01", 2},          {"Digit2", "AE02", 3},
    {"Digit3", "AE03", 4},         {"Digit4", "AE04", 5},          {"Digit5", "AE05", 6},
    {"Digit6", "AE06", 7},         {"Digit7", "AE07", 8},          {"Digit8", "AE08", 9},
    {"Digit9", "AE09", 10},        {"Digit0", "AE10", 11},         {"Minus", "AE11", 12},
    {"Equal", "AE12", 13},         {"Backspace", "BKSP", 14},      {"Tab", "TAB", 15},
    {"KeyQ", "AD01", 16},          {"KeyW", "AD02", 17},           {"KeyE", "AD03", 18},
    {"KeyR", "AD04", 19},          {"KeyT", "AD05", 20},           {"KeyY", "AD06", 21},
    {"KeyU", "AD07", 22},          {"KeyI", "AD08", 23},           {"KeyO", "AD09", 24},
    {"KeyP", "AD10", 25},          {"BracketLeft", "AD11", 26},    {"BracketRight", "AD12", 27},
    {"Enter", "RTRN", 28},         {"ControlLeft", "LCTL", 29},    {"KeyA", "AC01", 30},
    {"KeyS", "AC02", 31},          {"KeyD", "AC03", 32},           {"KeyF", "AC04", 33},
    {"KeyG", "AC05", 34},          {"KeyH", "AC06", 35},           {"KeyJ", "AC07", 36},
    {"KeyK", "AC08", 37},          {"KeyL", "AC09", 38},           {"Semicolon", "AC10", 39},
    {"Quote", "AC11", 40},         {"Backquote", "TLDE", 41},      {"ShiftLeft", "LFSH", 42},
    {"Backslash", "BKSL", 43},     {"KeyZ", "AB01", 44},           {"KeyX", "AB02", 45},
    {"KeyC", "AB03", 46},          {"KeyV", "AB04", 47},           {"KeyB", "AB05", 48},
    {"KeyN", "AB06", 49},          {"KeyM", "AB07", 50},           {"Comma", "AB08", 51},
    {"Period", "AB09", 52},        {"Slash", "AB10", 53},          {"ShiftRight", "RTSH", 54},
    {"NumpadMultiply", "KPMU", 55}, {"AltLeft", "LALT", 56},       {"Space", "SPCE", 57},
    {"CapsLock", "CAPS", 58},      {"F1", "FK01", 59},             {"F2", "FK02", 60},
    {"F3", "FK03", 61},            {"F4", "FK04", 62},             {"F5", "FK05", 63},
    {"F6", "FK06", 64},            {"F7", "FK07", 65},             {"F8", "FK08", 66},
    {"F9", "FK09", 67},            {"F10", "FK10", 68},            {"NumLock", "NMLK", 69},
    {"ScrollLock", "SCLK", 70},    {"Numpad7", "KP7", 71},         {"Numpad8", "KP8", 72},
    {"Numpad9", "KP9", 73},        {"NumpadSubtract", "KPSU", 74}, {"Numpad4", "KP4", 75},
    {"Numpad5", "KP5", 76},        {"Numpad6", "KP6", 77},         {"NumpadAdd", "KPAD", 78},
    {"Numpad1", "KP1", 79},        {"Numpad2", "KP2", 80},         {"Numpad3", "KP3", 81},
    {"Numpad0", "KP0", 82},        {"NumpadDecimal", "KPDL", 83},  {"IntlBackslash", "LSGT", 86},
    {"F11", "FK11", 87},           {"F12", "FK12", 88},            {"NumpadEnter", "KPEN", 96},
    {"ControlRight", "RCTL", 97},  {"NumpadDivide", "KPDV", 98},   {"PrintScreen", "PRSC", 99},
    {"AltRight", "RALT", 100},     {"Home", "HOME", 102},          {"ArrowUp", "UP", 103},
    {"PageUp", "PGUP", 104},       {"ArrowLeft", "LEFT", 105},     {"ArrowRight", "RGHT", 106},
    {"End", "END", 107},           {"ArrowDown", "DOWN", 108},     {"PageDown", "PGDN", 109},
    {"Insert", "INS", 110},        {"Delete", "DELE", 111},        {"Pause", "PAUS", 119},
    {"MetaLeft", "LWIN", 125},     {"MetaRight", "RWIN", 126},     {"ContextMenu", "COMP", 127},
};
// clang-format on

// The key with this KeyboardEvent.code name; nothing for a name not in the table.
inline std::optional<LinuxKey> linuxKey(std::string_view name) {
    for (const LinuxKey& key : linuxKeys) {
        if (key.name == name) return key;
    }
    return std::nullopt;
}

// The left-hand key that holds a modifier.
inline std::string_view modifierKeyName(Modifier m) {
    switch (m) {
        case Modifier::shift:
            return "ShiftLeft";
        case Modifier::control:
            return "ControlLeft";
        case Modifier::alt:
            return "AltLeft";
        case Modifier::meta:
            return "MetaLeft";
    }
    return {};
}

// The keysym that types a character: Latin-1 keysyms are the code points themselves, line breaks
// and tabs are the Return and Tab keys, everything else is the Unicode keysym of the character.
// X11 and the Wayland compositors share these values.
inline std::uint32_t keysymOf(char32_t scalar) {
    constexpr std::uint32_t returnKey = 0xff0d;
    constexpr std::uint32_t tabKey = 0xff09;
    if (scalar == U'\n' || scalar == U'\r') return returnKey;
    if (scalar == U'\t') return tabKey;
    if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
    return 0x01000000 | scalar;
}

// The scalars of UTF-8 text; a byte that is not UTF-8 is U+FFFD.
inline std::u32string scalarsOf(std::string_view text) {
    std::u32string scalars;
    for (std::size_t offset = 0; offset < text.size();) {
        scalars.push_back(Utf8::nextScalar(text, offset).value_or(U'\uFFFD'));
    }
    return scalars;
}

}  // namespace rh
