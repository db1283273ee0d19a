#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace rh::Utf8 {

// Decodes the scalar at `offset` and advances past it. Strict UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF. An invalid byte gives nothing and is skipped alone.
inline std::optional<char32_t> nextScalar(std::string_view text, std::size_t& offset) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    const std::size_t left = text.size() - offset;
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t scalar = 0;
    if (lead < 0x80) {
        offset += 1;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0 || left < length || byte(1) < low || byte(1) > high) {
        offset += 1;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(byte(i))) {
            offset += 1;
            return std::nullopt;
        }
        scalar = (scalar << 6) | (byte(i) & 0x3F);
    }
    offset += length;
    return scalar;
}

}  // namespace rh::Utf8
