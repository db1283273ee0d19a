#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace rh::protocol {
namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(HelloName, CutToEightyScalarsWithLinuxAsTheFallback) {
    struct Case {
        std::optional<std::string> computer;
        std::string sent;
    };
    const Case cases[] = {
        {std::string("Studio"), "Studio"},
        {std::nullopt, "Linux"},
        {std::string(), "Linux"},
        {repeat("a", 100), repeat("a", 80)},
        {repeat("岚", 81), repeat("岚", 80)},
        {repeat("😀", 80) + "x", repeat("😀", 80)},
        // Combining marks are scalars of their own: the cut may fall inside a character.
        {repeat("a", 79) + "e\u0301", repeat("a", 79) + "e"},
        // Bytes that are not UTF-8 become U+FFFD so the hello always serializes.
        {std::string("ab\xff"), "ab\uFFFD"},
        {std::string("\xe5\xb2"), "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(helloName(c.computer), c.sent) << c.computer.value_or("<none>");
}

TEST(HelloMessage, HasExactlyTheSixMembersAndNoType) {
    const auto message = hello(std::string(64, 'a'), "Studio");
    EXPECT_EQ(message, nlohmann::json::parse(R"({"role":"agent-v2","key":")" + std::string(64, 'a') +
                                           R"(","name":"Studio","passwordSet":true,"frameAck":true,)"
                                           R"("videoCodecs":["h264-avcc"]})"));
    EXPECT_FALSE(message.contains("type"));
}

// Every message the host builds, with the members the relay reads; a refusal never grants control.
TEST(Messages, HaveTheirExactMembers) {
    const std::string offer(32, '1');
    const struct {
        nlohmann::json built;
        const char* expected;
    } cases[] = {
        {challenge(offer, std::string(32, 'b')),
         R"({"type":"challenge","offer":"11111111111111111111111111111111","salt":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","iterations":600000})"},
        {awaitingConsent(offer), R"({"type":"awaiting-consent","offer":"11111111111111111111111111111111"})"},
        {consent(offer, true, true),
         R"({"type":"consent","offer":"11111111111111111111111111111111","allow":true,"control":true})"},
        {consent(offer, false, true),
         R"({"type":"consent","offer":"11111111111111111111111111111111","allow":false,"control":false})"},
        {refusal(offer), R"({"type":"consent","offer":"11111111111111111111111111111111","allow":false,"control":false})"},
        {pairingError(offer), R"({"type":"error","offer":"11111111111111111111111111111111"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, nlohmann::json::parse(c.expected)) << c.expected;
    EXPECT_TRUE(challenge(offer, "").at("iterations").is_number_integer());
}

// JSON that escapes a lone surrogate is still JSON: it is read, marked damaged, with U+FFFD in
// place of each lone half; text that is not JSON stays unread.
TEST(Read, TellsDamagedJsonFromTextThatIsNotJson) {
    const struct {
        const char* text;
        bool object;
        bool damaged;
        const char* member;  // the value of "t" as read, when an object
    } cases[] = {
        {R"({"t":"a\ud83d\ude00b"})", true, false, "a\U0001F600b"},
        {R"({"t":"\ud83d"})", true, true, "\uFFFD"},
        {R"({"t":"x\udc00y"})", true, true, "x\uFFFDy"},
        {R"({"t":"\ud83d\ud83d\ude00"})", true, true, "\uFFFD\U0001F600"},
        {R"({"t":"\\ud83d"})", true, false, "\\ud83d"},  // an escaped backslash, then text
        {R"({"t":"\"\ud800"})", true, true, "\"\uFFFD"},
        {R"({"\udfff":1,"t":"ok"})", true, true, "ok"},
        {R"({"t":"\ud83"})", false, false, ""},  // a broken escape is not JSON
        {R"({"t":"\ud800")", false, false, ""},  // nor an unfinished object
        {"not json \\ud800", false, false, ""},
        {R"(["\ud800"])", false, true, ""},  // JSON, damaged, but no object
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto message = read(c.text);
        EXPECT_EQ(message.value.is_object(), c.object);
        EXPECT_EQ(message.damaged, c.damaged);
        if (c.object) {
            EXPECT_EQ(message.value.at("t"), c.member);
        }
    }
}

}  // namespace
}  // namespace rh::protocol
