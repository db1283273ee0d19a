#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace rh {

// Text that must leave no copy behind in memory, such as a password as the owner typed it.
//
// The characters always live in a heap buffer of their own, even when short: moving a short
// std::string copies its characters out of the small buffer inside the object and leaves them
// there, so every hand-over of a password would leave one more copy in freed memory. Here a move
// hands the buffer over, a copy makes a buffer that is wiped in its turn, and every buffer is
// overwritten before it is given back.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { assign(text); }
    SecretText(const SecretText& other) { assign(other.view()); }
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            wipe();
            assign(other.view());
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }

    // Overwrites the characters now; the text is empty after.
    void wipe() noexcept {
        explicit_bzero(text_.data(), text_.size());
        text_.clear();
    }

private:
    // Past the small buffer of any standard library's std::string.
    static constexpr std::size_t heapCapacity = 32;

    void assign(std::string_view text) {
        text_.reserve(std::max(text.size(), heapCapacity));
        text_.assign(text);
    }

    std::string text_;
};

// Overwrites the characters of a text that held a secret; the text is empty after. For a text
// that a library hands out or takes as std::string.
inline void wipe(std::string& text) noexcept {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace rh
