#pragma once

#include <memory>
#include <utility>

namespace rh {

// Callbacks that do nothing once their owner is gone. The owner keeps a Lifetime as its last
// member, so that it goes first, and wraps every callback it hands out with bind(): destroying
// the owner is what cancels them. Owner and callbacks belong to one thread (the main thread): a
// callback that comes from elsewhere is posted there first, and checks there.
class Lifetime {
public:
    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // `f`, made to do nothing (and answer nothing) once this lifetime has ended.
    template <typename F>
    auto bind(F f) const {
        return [alive = std::weak_ptr<const char>(token_), f = std::move(f)](auto&&... args) mutable {
            if (alive.expired()) return;
            f(std::forward<decltype(args)>(args)...);
        };
    }

    // Tells later whether the owner still exists: for an operation that calls out, where the
    // callee may destroy the owner, and must not touch it afterwards if so.
    std::weak_ptr<const char> watch() const { return token_; }

private:
    std::shared_ptr<const char> token_ = std::make_shared<const char>('\0');
};

}  // namespace rh
