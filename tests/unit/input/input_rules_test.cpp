/*
 * Exercises the rules that turn JSON input messages into checked values: numbers, buttons,
 * modifier masks, display points and text chunks. The first tests take one rule at a time, with an
 * empty optional meaning refusal; the last passes whole messages to the validity check, where
 * those limits appear together. The rules are stateless here, so the tests may run in any order.
 * Small builders produce a valid message that each row then alters, which keeps the reason for a
 * refusal down to one member.
 */
#include "input/input_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace rh {
namespace {

using nlohmann::json;
namespace Rules = InputRules;

const double infinity = std::numeric_limits<double>::infinity();

TEST(InputRulesTest, KeyTableHasFiftyDistinctCodes) {
    // The size of the table and the number of distinct codes are checked separately: equal counts
    // prove that no two names share a code. Adding a key means raising both numbers.
    EXPECT_EQ(Rules::keys().size(), 50u);
    std::set<std::uint16_t> codes;
    for (const auto& [name, code] : Rules::keys()) codes.insert(code);
    EXPECT_EQ(codes.size(), 50u);
    EXPECT_EQ(Rules::keys().at("Backspace"), 51);  // delete backward
    EXPECT_EQ(Rules::keys().at("Delete"), 117);    // forward delete
    // Zero is a real key code, so it cannot double as a sign that a name was not found.
    EXPECT_EQ(Rules::keys().at("KeyA"), 0);
    EXPECT_EQ(Rules::keys().at("Digit0"), 29);
}

TEST(InputRulesTest, NumberIsAFiniteJsonNumber) {
    struct Case {
        const char* name;
        json value;
        std::optional<double> expected;
    };
    // Booleans are refused although they convert to 1 and 0 in C++, and numeric text is not
    // parsed. A json value can hold infinity or NaN when built in code, so finiteness needs its
    // own check. Two to the 60th is exactly representable as a double, which makes the equality
    // test reliable.
    const Case cases[] = {
        {"5", json(5), 5.0},
        {"-2.5", json(-2.5), -2.5},
        {"large unsigned", json(std::uint64_t{1} << 60), std::ldexp(1.0, 60)},
        {"true", json(true), std::nullopt},
        {"false", json(false), std::nullopt},
        {"\"5\"", json("5"), std::nullopt},
        {"null", json(nullptr), std::nullopt},
        {"infinity", json(infinity), std::nullopt},
        {"NaN", json(std::nan("")), std::nullopt},
        {"[5]", json::array({5}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::number(&c.value), c.expected) << c.name;
    // A null pointer stands for a member the message does not have, and is refused like a JSON
    // null.
    EXPECT_EQ(Rules::number(nullptr), std::nullopt);
}

TEST(InputRulesTest, ButtonIsExactlyPrimaryOrSecondary) {
    struct Case {
        const char* name;
        json value;
        std::optional<int> expected;
    };
    // The number is compared by value, so 2.0 counts as 2, but it must not be truncated: 0.5 would
    // otherwise become button 0. The value false is not accepted as 0 either.
    const Case cases[] = {
        {"0", json(0), 0},          {"2.0", json(2.0), 2},    {"2", json(2), 2},
        {"1", json(1), {}},         {"3", json(3), {}},       {"0.5", json(0.5), {}},
        {"false", json(false), {}}, {"\"0\"", json("0"), {}}, {"-2", json(-2), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::button(&c.value), c.expected) << c.name;
    EXPECT_EQ(Rules::button(nullptr), std::nullopt);
}

TEST(InputRulesTest, FlagsAreAtMostFourDistinctModifierNames) {
    struct Case {
        const char* name;
        json value;
        // A mask of 0 is a valid result, meaning no modifiers, and differs from an absent value,
        // which means the list was refused.
        std::optional<Rules::EventFlags> expected;
    };
    // 0x1E0000 has four bits set, one for each modifier name. A repeated name is refused even
    // though combining its bit twice would give the same mask.
    const Case cases[] = {
        {"empty", json::array(), 0},
        {"shift and meta", {"shift", "meta"}, Rules::shift | Rules::command},
        {"all four", {"meta", "alt", "control", "shift"}, 0x1E0000},
        {"repeated", {"shift", "shift"}, std::nullopt},
        {"five entries", {"shift", "control", "alt", "meta", "shift"}, std::nullopt},
        {"capitalised", {"Shift"}, std::nullopt},
        {"unknown name", {"option"}, std::nullopt},
        {"string instead of array", json("shift"), std::nullopt},
        {"number entry", {"shift", 1}, std::nullopt},
        {"null", json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::flags(&c.value), c.expected) << c.name;
    EXPECT_EQ(Rules::flags(nullptr), std::nullopt);
}

TEST(InputRulesTest, MasksMapToTheModifiersTheyName) {
    struct Case {
        Rules::EventFlags flags;
        Modifiers expected;
    };
    // The reverse direction of the flags rule. Bits that belong to no modifier are ignored rather
    // than refused, as the last row shows.
    const Case cases[] = {
        {0, {}},
        {Rules::shift, {Modifier::shift}},
        {Rules::control, {Modifier::control}},
        {Rules::alternate, {Modifier::alt}},
        {Rules::command, {Modifier::meta}},
        {Rules::shift | Rules::command, {Modifier::shift, Modifier::meta}},
        {0x1E0000, {Modifier::shift, Modifier::control, Modifier::alt, Modifier::meta}},
        {0x10000 | Rules::alternate, {Modifier::alt}},  // a bit of no modifier
    };
    for (const auto& c : cases) EXPECT_TRUE(Rules::modifiers(c.flags) == c.expected) << std::hex << c.flags;
}

TEST(InputRulesTest, PointMapsFractionsOntoTheDisplaysPoints) {
    // A fraction is scaled by the size minus one, so that 1 lands on the last point and not just
    // outside the display. For width 200 from x 10, fraction 1 gives 10 + 199 = 209 and 0.5 gives
    // 10 + 99.5 = 109.5. A size below one would make that span negative; the 0.5 by 0.5 display
    // shows that it is held at zero.
    const DisplayRect bounds{10, 20, 200, 100};
    EXPECT_EQ(Rules::point(0, 0, bounds), (DisplayPoint{10, 20}));
    EXPECT_EQ(Rules::point(1, 1, bounds), (DisplayPoint{209, 119}));
    EXPECT_EQ(Rules::point(0.5, 0.5, bounds), (DisplayPoint{109.5, 69.5}));
    EXPECT_EQ(Rules::point(1, 1, DisplayRect{0, 0, 1, 1}), (DisplayPoint{0, 0}));
    EXPECT_EQ(Rules::point(0.5, 0.5, DisplayRect{0, 0, 0.5, 0.5}), (DisplayPoint{0, 0}));

    // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
    // through. The rows with NaN guard against that for both fractions and sizes.
    const struct {
        const char* name;
        double x, y;
        DisplayRect bounds;
    } refused[] = {
        {"x above 1", 1.0001, 0, bounds},
        {"x below 0", -0.0001, 0, bounds},
        {"y above 1", 0, 1.0001, bounds},
        {"x infinite", infinity, 0, bounds},
        {"y not a number", 0, std::nan(""), bounds},
        {"width 0", 0, 0, {10, 20, 0, 100}},
        {"negative height", 0, 0, {10, 20, 200, -1}},
        {"width not a number", 0, 0, {10, 20, std::nan(""), 100}},
    };
    for (const auto& c : refused) EXPECT_EQ(Rules::point(c.x, c.y, c.bounds), std::nullopt) << c.name;
}

TEST(InputRulesTest, UnicodeChunksNeverSplitASurrogatePair) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    const std::u16string emoji16 = u"\U0001F600";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::u16string> expected;
    };
    // A chunk holds at most 20 UTF-16 units. Nineteen letters and a pair would need 21, so the
    // whole pair moves on, while eighteen letters and a pair fit exactly. Only surrogate pairs are
    // kept together: a combining mark may be parted from its letter. Each undecodable byte becomes
    // one U+FFFD, four for FF ED A0 80. The "b" is a separate literal because it would otherwise
    // be read as part of the hex escape.
    const Case cases[] = {
        {"empty", "", {}},
        {"21 ASCII", std::string(21, 'a'), {std::u16string(20, u'a'), u"a"}},
        {"20 ASCII", std::string(20, 'a'), {std::u16string(20, u'a')}},
        {"19 ASCII then a pair", std::string(19, 'a') + emoji, {std::u16string(19, u'a'), emoji16}},
        {"18 ASCII then a pair", std::string(18, 'a') + emoji, {std::u16string(18, u'a') + emoji16}},
        {"mixed widths", "\xC3\xA9\xE4\xB8\xAD" + emoji + "z", {u"\u00E9\u4E2D\U0001F600z"}},
        {"combining mark after a full chunk",
         std::string(20, 'e') + "\xCC\x81",
         {std::u16string(20, u'e'), u"\u0301"}},
        {"bytes that are not UTF-8",
         "a\xFF\xED\xA0\x80"
         "b",
         {u"a\uFFFD\uFFFD\uFFFD\uFFFDb"}},
        {"truncated sequence", "\xE4\xB8", {u"\uFFFD\uFFFD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::unicodeChunks(c.text), c.expected) << c.name;

    // Eleven pairs: ten fill the first chunk exactly, the eleventh starts the next.
    std::string pairs;
    for (int i = 0; i < 11; ++i) pairs += emoji;
    const auto chunks = Rules::unicodeChunks(pairs);
    // Must hold before the chunks are indexed below.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 20u);
    EXPECT_EQ(chunks[1], emoji16);
}

// The given fields are merged over valid defaults, so a row can replace or add a member, even the
// kind. Merging cannot remove one; a missing member has to be erased afterwards.
json pointer(const char* kind, json fields = json::object()) {
    json message = {{"type", "input"}, {"kind", kind}, {"x", 0.5}, {"y", 0.5}};
    message.update(fields);
    return message;
}

// The modifiers member is present but empty by default, because a key message without it is
// refused.
json key(json fields = json::object()) {
    json message = {{"type", "input"}, {"kind", "key"}, {"key", "KeyA"}, {"modifiers", json::array()}};
    message.update(fields);
    return message;
}

// The json value stores the bytes unchecked, so text that is not UTF-8 can reach the validity
// check.
json text(const std::string& value) {
    return {{"type", "input"}, {"kind", "text"}, {"text", value}};
}

std::string repeated(const std::string& scalar, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += scalar;
    return out;
}

TEST(InputRulesTest, ValidAcceptsOnlyWellFormedMessagesOfKnownKinds) {
    json withoutModifiers = key(json::object());
    withoutModifiers.erase("modifiers");
    json withoutY = pointer("move");
    withoutY.erase("y");
    struct Case {
        const char* name;
        json message;
        bool expected;
    };
    // A move may omit the button, but one that is present must be 0 or 2, and null counts as
    // present. Down, up and click require it. Scroll needs no position and accepts dy from -10 to
    // 10 inclusive. Text is limited to 1 to 256 code points, not bytes or UTF-16 units, so 256
    // emoji pass although they take 1024 bytes. Unknown extra members are tolerated, unknown kinds
    // are not.
    const Case cases[] = {
        {"move without button", pointer("move"), true},
        {"move with button 1", pointer("move", {{"button", 1}}), false},
        {"move with button 2", pointer("move", {{"button", 2}}), true},
        {"move with button null", pointer("move", {{"button", nullptr}}), false},
        {"move at the corners", pointer("move", {{"x", 0}, {"y", 1.0}}), true},
        {"move with x 1.0001", pointer("move", {{"x", 1.0001}}), false},
        {"move with y -0.0001", pointer("move", {{"y", -0.0001}}), false},
        {"move with x as a string", pointer("move", {{"x", "0.5"}}), false},
        {"move with x true", pointer("move", {{"x", true}}), false},
        {"move without y", withoutY, false},
        {"move with an unknown field", pointer("move", {{"pressure", 3}}), true},
        {"down without button", pointer("down"), false},
        {"down with button 0", pointer("down", {{"button", 0}}), true},
        {"up with button 2.0", pointer("up", {{"button", 2.0}}), true},
        {"click with button false", pointer("click", {{"button", false}}), false},
        {"click with button 0", pointer("click", {{"button", 0}}), true},
        {"key KeyA, no modifiers", key(json::object()), true},
        {"key with shift and meta", key({{"modifiers", {"shift", "meta"}}}), true},
        {"key without modifiers member", withoutModifiers, false},
        {"key with repeated modifier", key({{"modifiers", {"alt", "alt"}}}), false},
        {"function key", key({{"key", "F1"}}), false},
        {"key name in lower case", key({{"key", "keya"}}), false},
        {"key name as a number", key({{"key", 0}}), false},
        {"scroll dy -10", {{"type", "input"}, {"kind", "scroll"}, {"dy", -10}}, true},
        {"scroll dy 10", {{"type", "input"}, {"kind", "scroll"}, {"dy", 10.0}}, true},
        {"scroll dy 10.5", {{"type", "input"}, {"kind", "scroll"}, {"dy", 10.5}}, false},
        {"scroll dy true", {{"type", "input"}, {"kind", "scroll"}, {"dy", true}}, false},
        {"scroll without dy", {{"type", "input"}, {"kind", "scroll"}}, false},
        {"text of 256 scalars", text(std::string(256, 'a')), true},
        {"text of 256 pairs (512 UTF-16 units)", text(repeated("\xF0\x9F\x98\x80", 256)), true},
        {"text of 256 two-byte scalars", text(repeated("\xC3\xA9", 256)), true},
        {"text of 257 scalars", text(std::string(257, 'a')), false},
        {"empty text", text(""), false},
        {"text that is not UTF-8", text("a\xFF"), false},
        {"text as a number", {{"type", "input"}, {"kind", "text"}, {"text", 5}}, false},
        {"type frame-ack", {{"type", "frame-ack"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.5}}, false},
        {"unknown kind", pointer("drag", {{"button", 0}}), false},
        {"kind not a string", pointer("move", {{"kind", 1}}), false},
        {"no type", {{"kind", "move"}, {"x", 0.5}, {"y", 0.5}}, false},
        {"empty object", json::object(), false},
        {"not an object", json::array({"input"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::valid(c.message), c.expected) << c.name;
}

}  // namespace
}  // namespace rh
