#include "platform/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace rh {
namespace {

// Hands out memory from std::allocator and notes what each buffer holds when it comes back.
template <class T>
struct NotingAllocator {
    using value_type = T;
    std::vector<std::vector<std::uint8_t>>* returned;

    explicit NotingAllocator(std::vector<std::vector<std::uint8_t>>* notes) : returned(notes) {}
    template <class U>
    NotingAllocator(const NotingAllocator<U>& other) : returned(other.returned) {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* pointer, std::size_t count) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pointer);
        returned->emplace_back(bytes, bytes + count * sizeof(T));
        std::allocator<T>().deallocate(pointer, count);
    }
    template <class U>
    bool operator==(const NotingAllocator<U>& other) const {
        return returned == other.returned;
    }
};

using Noted = std::vector<std::uint8_t, WipingAllocator<std::uint8_t, NotingAllocator<std::uint8_t>>>;

bool allZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Every buffer comes back overwritten: the one outgrown by a growing vector, the copy's and
// the last one at destruction.
TEST(WipingAllocator, EveryBufferComesBackOverwritten) {
    std::vector<std::vector<std::uint8_t>> returned;
    {
        Noted secret{WipingAllocator<std::uint8_t, NotingAllocator<std::uint8_t>>(NotingAllocator<std::uint8_t>(&returned))};
        secret.assign(32, 0xA5);
        for (int i = 0; i < 100; ++i) secret.push_back(0x5A);
        EXPECT_FALSE(returned.empty()) << "growing gave buffers back";
        Noted copy(secret);
        EXPECT_EQ(copy, secret);
    }
    ASSERT_GE(returned.size(), 3u);
    for (const auto& buffer : returned) {
        EXPECT_FALSE(buffer.empty());
        EXPECT_TRUE(allZero(buffer));
    }
}

}  // namespace
}  // namespace rh
