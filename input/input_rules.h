#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display_geometry.h"
#include "platform/event_poster.h"

namespace rh {

// Whether a controller's "input" message is acceptable, and what its fields mean for event
// injection. Nothing from the controller reaches injection without passing these rules. Stateless;
// every "nothing" below is a refusal of the message.
namespace InputRules {

// Modifier flag masks of the controller's protocol.
using EventFlags = std::uint64_t;
inline constexpr EventFlags shift = 0x20000;
inline constexpr EventFlags control = 0x40000;
inline constexpr EventFlags alternate = 0x80000;
inline constexpr EventFlags command = 0x100000;

inline constexpr int primaryButton = 0;
inline constexpr int secondaryButton = 2;

inline constexpr std::size_t maximumModifiers = 4;
inline constexpr std::size_t maximumTextScalars = 256;
inline constexpr double maximumScroll = 10;
// The longest text chunk, in UTF-16 code units, for an injector that types at most that much at
// once. The diagnostics' self-test checks the chunking; the Linux posters take whole UTF-8 texts.
inline constexpr std::size_t chunkLength = 20;

// The 50 key names (KeyboardEvent code values) the controller may send, with the virtual key codes
// the protocol gives them. Built on first use, never changed.
const std::map<std::string, std::uint16_t, std::less<>>& keys();
// "shift", "control", "alt" and "meta" and their masks. Built on first use, never changed.
const std::map<std::string, EventFlags, std::less<>>& modifierFlags();

// A JSON number (never a boolean, never a number written as a string) that is finite. A null
// pointer stands for an absent member.
std::optional<double> number(const nlohmann::json* value);
// A number equal to 0 (primary) or 2 (secondary); 0.0 and 2.0 count.
std::optional<int> button(const nlohmann::json* value);
// An array of at most 4 distinct modifier names, as the union of their masks (0 when empty).
std::optional<EventFlags> flags(const nlohmann::json* value);
// The modifiers the masks stand for; bits of no modifier are ignored.
Modifiers modifiers(EventFlags flags);
// Maps fractions 0...1 of the display to its points: 0 is the first point, 1 the last one (never
// one past the edge). Nothing for a fraction outside 0...1 or not finite, or an empty display.
std::optional<DisplayPoint> point(double x, double y, const DisplayRect& bounds);
// The text's UTF-16 form in chunks of 1 to 20 code units, never splitting a surrogate pair;
// concatenated they give the whole text. Split by scalar, not by grapheme. Bytes that are not
// UTF-8 become U+FFFD.
std::vector<std::u16string> unicodeChunks(std::string_view text);
// True when the message is an acceptable "input" message of a known kind.
bool valid(const nlohmann::json& message);

}  // namespace InputRules
}  // namespace rh
