/*
 * Checks that stringAt and boolAt treat a member of the wrong type like an absent one, without
 * converting it, and that scalarCount counts Unicode scalars.
 */
#include "protocol/json_members.h"

#include <gtest/gtest.h>

namespace rh::protocol {
namespace {

TEST(Members, OfAnotherTypeCountAsMissing) {
    const auto m = nlohmann::json::parse(R"({"s":"x","n":1,"b":true,"bs":"true"})");
    ASSERT_NE(stringAt(m, "s"), nullptr);
    EXPECT_EQ(*stringAt(m, "s"), "x");
    EXPECT_EQ(stringAt(m, "n"), nullptr);
    EXPECT_EQ(stringAt(m, "absent"), nullptr);
    EXPECT_EQ(boolAt(m, "b"), true);
    EXPECT_EQ(boolAt(m, "n"), std::nullopt);
    EXPECT_EQ(boolAt(m, "bs"), std::nullopt);
    // A value that is not an object has no members (and reading it does not throw).
    for (const auto& other : {nlohmann::json::array({"s"}), nlohmann::json("s"), nlohmann::json()}) {
        EXPECT_EQ(stringAt(other, "s"), nullptr) << other.dump();
        EXPECT_EQ(boolAt(other, "s"), std::nullopt) << other.dump();
    }
}

TEST(ScalarCount, CountsScalarsNotBytes) {
    EXPECT_EQ(scalarCount(""), 0u);
    EXPECT_EQ(scalarCount("ab"), 2u);
    EXPECT_EQ(scalarCount("岚舟"), 2u);
    // The emoji, the letter e and the combining accent make 3 scalars, though they take 4 + 1 + 2
    // = 7 bytes in UTF-8.
    EXPECT_EQ(scalarCount("😀e\u0301"), 3u);
}

}  // namespace
}  // namespace rh::protocol
