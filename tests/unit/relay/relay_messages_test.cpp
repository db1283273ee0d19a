/*
 * Checks what the host tells the relay about itself in its hello, and how members of a received
 * message are read by type.
 */
#include "relay/relay_messages.h"

#include <gtest/gtest.h>

namespace rh {
namespace {

// Repeats whole UTF-8 sequences, which shows that the limit counts neither bytes nor UTF-16 units:
// 80 emoji are 320 bytes and 160 units, and all are kept.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(HelloName, CutToEightyScalarsWithMacAsTheFallback) {
    struct Case {
        std::optional<std::string> computer;
        std::string sent;
    };
    // An empty name falls back just like a missing one. A sequence cut short gives one U+FFFD per
    // byte, two in the last case.
    const Case cases[] = {
        {std::string("Studio"), "Studio"},
        {std::nullopt, "Mac"},
        {std::string(), "Mac"},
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
    const auto hello = helloMessage(std::string(64, 'a'), "Studio");
    EXPECT_EQ(hello, nlohmann::json::parse(R"({"role":"agent-v2","key":")" + std::string(64, 'a') +
                                           R"(","name":"Studio","passwordSet":true,"frameAck":true,)"
                                           R"("videoCodecs":["h264-avcc"]})"));
    EXPECT_FALSE(hello.contains("type"));
}

// Values are not converted: the number 1 and the text "true" are no booleans, and read the same as
// an absent member.
TEST(Members, OfAnotherTypeCountAsMissing) {
    const auto m = nlohmann::json::parse(R"({"s":"x","n":1,"b":true,"bs":"true"})");
    EXPECT_EQ(stringMember(m, "s"), "x");
    EXPECT_EQ(stringMember(m, "n"), std::nullopt);
    EXPECT_EQ(stringMember(m, "absent"), std::nullopt);
    EXPECT_EQ(boolMember(m, "b"), true);
    EXPECT_EQ(boolMember(m, "n"), std::nullopt);
    EXPECT_EQ(boolMember(m, "bs"), std::nullopt);
}

}  // namespace
}  // namespace rh
