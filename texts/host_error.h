#pragma once

#include <stdexcept>
#include <string>

namespace rh {

// The one error type: its message is Chinese text shown to the owner unchanged.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace rh
