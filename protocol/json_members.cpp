/*
 * Type-checked reads of JSON members for the message parsers, plus a length count for UTF-8 text.
 */
#include "protocol/json_members.h"

#include <algorithm>

namespace rh::protocol {

const std::string* stringAt(const nlohmann::json& message, std::string_view name) {
    if (!message.is_object()) return nullptr;
    const auto it = message.find(name);
    return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> boolAt(const nlohmann::json& message, std::string_view name) {
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find(name);
    if (it == message.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. "é" is C3 A9: only
// C3 is counted, giving 1.
std::size_t scalarCount(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace rh::protocol
