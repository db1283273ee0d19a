#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rh {

// An allocator that overwrites every buffer before giving it back, so that a container of
// secrets leaves nothing in freed memory: not when it is destroyed, and not the old buffer when
// it grows. `Base` hands out and takes back the memory.
template <class T, class Base = std::allocator<T>>
class WipingAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    explicit WipingAllocator(const Base& base) : base_(base) {}
    template <class U, class B>
    WipingAllocator(const WipingAllocator<U, B>& other) : base_(other.base()) {}

    T* allocate(std::size_t count) { return std::allocator_traits<Base>::allocate(base_, count); }
    void deallocate(T* pointer, std::size_t count) noexcept {
        explicit_bzero(pointer, count * sizeof(T));
        std::allocator_traits<Base>::deallocate(base_, pointer, count);
    }

    const Base& base() const { return base_; }
    template <class U, class B>
    bool operator==(const WipingAllocator<U, B>& other) const {
        return base_ == other.base();
    }

private:
    Base base_;
};

// Bytes of a secret, such as a password verifier or a key derived from it.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace rh
