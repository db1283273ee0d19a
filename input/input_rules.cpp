/*
 * Decides which remote input messages are acceptable and turns their fields into key codes,
 * modifier flags, display points and UTF-16 chunks. RemoteHost::input calls valid first; its
 * handlers then use the same number, button and flags helpers to extract the values, so check and
 * use agree. Unusable values come back as an empty optional or false. The only shared data are two
 * constant tables, built on first use.
 */
#include "input/input_rules.h"

#include <cmath>
#include <set>

#include "platform/utf8.h"
#include "protocol/json_members.h"

namespace rh {

namespace {

// The pointer refers into `object` and must not outlive it. Null for a missing key lets number,
// button and flags refuse absent and ill-typed values alike.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The number of scalars in `text`, or nothing when it is not UTF-8 or has more than `limit`.
std::optional<std::size_t> scalarCount(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        // Counting stops at the first scalar past the limit, so overlong text is not scanned to
        // its end. With limit 3, the fourth scalar ends the scan.
        if (!Utf8::nextScalar(text, offset) || ++count > limit) return std::nullopt;
    }
    return count;
}

// Both ends count as inside; a missing or non-numeric value is false.
bool fraction(const nlohmann::json* value) {
    const auto n = InputRules::number(value);
    return n && *n >= 0 && *n <= 1;
}

}  // namespace

// KeyA has code 0, so a missing name must be detected through end() or contains, not by a zero
// code.
const std::map<std::string, std::uint16_t, std::less<>>& InputRules::keys() {
    static const std::map<std::string, std::uint16_t, std::less<>> table{
        {"Enter", 36},       {"Escape", 53},   {"Backspace", 51},  {"Tab", 48},       {"ArrowLeft", 123},
        {"ArrowRight", 124}, {"ArrowUp", 126}, {"ArrowDown", 125}, {"Space", 49},     {"Delete", 117},
        {"Home", 115},       {"End", 119},     {"PageUp", 116},    {"PageDown", 121}, {"KeyA", 0},
        {"KeyB", 11},        {"KeyC", 8},      {"KeyD", 2},        {"KeyE", 14},      {"KeyF", 3},
        {"KeyG", 5},         {"KeyH", 4},      {"KeyI", 34},       {"KeyJ", 38},      {"KeyK", 40},
        {"KeyL", 37},        {"KeyM", 46},     {"KeyN", 45},       {"KeyO", 31},      {"KeyP", 35},
        {"KeyQ", 12},        {"KeyR", 15},     {"KeyS", 1},        {"KeyT", 17},      {"KeyU", 32},
        {"KeyV", 9},         {"KeyW", 13},     {"KeyX", 7},        {"KeyY", 16},      {"KeyZ", 6},
        {"Digit0", 29},      {"Digit1", 18},   {"Digit2", 19},     {"Digit3", 20},    {"Digit4", 21},
        {"Digit5", 23},      {"Digit6", 22},   {"Digit7", 26},     {"Digit8", 28},    {"Digit9", 25},
    };
    return table;
}

const std::map<std::string, InputRules::EventFlags, std::less<>>& InputRules::modifierFlags() {
    static const std::map<std::string, EventFlags, std::less<>> table{
        {"shift", shift},
        {"control", control},
        {"alt", alternate},
        {"meta", command},
    };
    return table;
}

// Integers and floating-point values both come out as double; numeric strings and booleans are
// refused.
std::optional<double> InputRules::number(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<int> InputRules::button(const nlohmann::json* value) {
    // An empty optional equals neither constant, so a missing button falls through to nothing. The
    // value is not rounded: 0.5 matches no button.
    const auto n = number(value);
    if (n == primaryButton) return primaryButton;
    if (n == secondaryButton) return secondaryButton;
    return std::nullopt;
}

std::optional<InputRules::EventFlags> InputRules::flags(const nlohmann::json* value) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    if (value->size() > maximumModifiers) return std::nullopt;
    // The views point into strings owned by `value`, which outlives the set.
    std::set<std::string_view> seen;
    EventFlags result = 0;
    for (const auto& entry : *value) {
        if (!entry.is_string()) return std::nullopt;
        const auto& name = entry.get_ref<const std::string&>();
        const auto found = modifierFlags().find(name);
        // A repeated name is refused, so ["shift","shift"] gives nothing. An empty array is valid
        // and gives flags 0, which is not the same as no result.
        if (!seen.insert(name).second || found == modifierFlags().end()) return std::nullopt;
        result |= found->second;
    }
    return result;
}

// Goes the opposite way to flags; bits outside the four known ones are ignored.
Modifiers InputRules::modifiers(EventFlags flags) {
    Modifiers result;
    if ((flags & shift) != 0) result.add(Modifier::shift);
    if ((flags & control) != 0) result.add(Modifier::control);
    if ((flags & alternate) != 0) result.add(Modifier::alt);
    if ((flags & command) != 0) result.add(Modifier::meta);
    return result;
}

std::optional<DisplayPoint> InputRules::point(double x, double y, const DisplayRect& bounds) {
    const auto inside = [](double f) { return std::isfinite(f) && f >= 0 && f <= 1; };
    // The negated comparisons also refuse a NaN width or height.
    if (!inside(x) || !inside(y) || !(bounds.width > 0) || !(bounds.height > 0)) return std::nullopt;
    // Scaling by width - 1 keeps x = 1 on the last column: for a display at 0 with width 1920, x =
    // 1 gives 1919, not 1920. The max keeps a width below 1 from going negative.
    return DisplayPoint{bounds.x + x * std::max(bounds.width - 1, 0.0),
                        bounds.y + y * std::max(bounds.height - 1, 0.0)};
}

std::vector<std::u16string> InputRules::unicodeChunks(std::string_view text) {
    std::vector<std::u16string> chunks;
    std::u16string current;
    for (std::size_t offset = 0; offset < text.size();) {
        // valid already refuses text that is not UTF-8, so the replacement character matters only
        // for text that did not pass through it.
        const char32_t scalar = Utf8::nextScalar(text, offset).value_or(U'\uFFFD');
        std::u16string units;
        if (scalar < 0x10000) {
            units.push_back(static_cast<char16_t>(scalar));
        } else {
            // Builds a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF)));
        }
        // Checked for the whole scalar before appending, so a surrogate pair is never split
        // between two chunks.
        if (current.size() + units.size() > chunkLength) {
            chunks.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            current.clear();
        }
        current += units;
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

bool InputRules::valid(const nlohmann::json& message) {
    if (!message.is_object() || message.empty()) return false;
    const auto* type = protocol::stringAt(message, "type");
    const auto* kind = protocol::stringAt(message, "kind");
    if (type == nullptr || *type != "input" || kind == nullptr) return false;

    if (*kind == "move" || *kind == "down" || *kind == "up" || *kind == "click") {
        if (!fraction(member(message, "x")) || !fraction(member(message, "y"))) return false;
        const auto* pressed = member(message, "button");
        // Only a move may omit the button; one that is given must still be valid.
        if (*kind == "move" && pressed == nullptr) return true;
        return button(pressed).has_value();
    }
    if (*kind == "scroll") {
        const auto dy = number(member(message, "dy"));
        return dy && std::abs(*dy) <= maximumScroll;
    }
    if (*kind == "text") {
        const auto* text = protocol::stringAt(message, "text");
        if (text == nullptr) return false;
        const auto count = scalarCount(*text, maximumTextScalars);
        // The limit is in scalars, not bytes, and empty text is refused.
        return count && *count >= 1;
    }
    if (*kind == "key") {
        const auto* key = protocol::stringAt(message, "key");
        // The modifiers array is required even when no modifier is held; it is then empty.
        return key != nullptr && keys().contains(*key) && flags(member(message, "modifiers")).has_value();
    }
    // Refusing unknown kinds here lets RemoteHost::input treat whatever is not scroll, text or key
    // as a pointer message.
    return false;
}

}  // namespace rh
