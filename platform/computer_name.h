#pragma once

#include <optional>
#include <string>

namespace rh {

class ComputerName {
public:
    virtual ~ComputerName() = default;
    // The machine's user-facing name, or nothing when the system has none.
    virtual std::optional<std::string> name() const = 0;
};

}  // namespace rh
