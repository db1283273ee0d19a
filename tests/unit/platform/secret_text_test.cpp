#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secret_text.h"

namespace rh {
namespace {

bool holds(const unsigned char* bytes, std::size_t size, std::string_view text) {
    return std::string_view(reinterpret_cast<const char*>(bytes), size).find(text) != std::string_view::npos;
}

// What a moved-from or wiped object keeps in its own bytes: a short std::string keeps its
// characters there after a move, which is how copies of a password used to pile up.
TEST(SecretText, LeavesNoCharactersInTheObjectsItLeaves) {
    for (const std::string_view text : {std::string_view("岚舟1"), std::string_view("short pw"),
                                        std::string_view("a much longer connection password 岚舟澄屿")}) {
        SCOPED_TRACE(text);
        alignas(SecretText) unsigned char source[sizeof(SecretText)];
        auto* moved = new (source) SecretText(text);
        SecretText taken(std::move(*moved));
        EXPECT_EQ(taken.view(), text);
        EXPECT_FALSE(holds(source, sizeof source, text));
        moved->~SecretText();

        alignas(SecretText) unsigned char assigned[sizeof(SecretText)];
        auto* target = new (assigned) SecretText(std::string_view("old text"));
        *target = std::move(taken);
        EXPECT_EQ(target->view(), text);
        SecretText copy(*target);
        target->wipe();
        EXPECT_TRUE(target->empty());
        EXPECT_FALSE(holds(assigned, sizeof assigned, text));
        EXPECT_EQ(copy.view(), text) << "a copy is a text of its own";
        target->~SecretText();
    }
}

}  // namespace
}  // namespace rh
