#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rh {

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

// The scalars of UTF-16 text; an unpaired surrogate is skipped.
inline std::vector<char32_t> scalarsOf(const std::u16string& text) {
    std::vector<char32_t> scalars;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            scalars.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                              (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit < 0xD800 || unit > 0xDFFF) {
            scalars.push_back(unit);
        }
    }
    return scalars;
}

}  // namespace rh
