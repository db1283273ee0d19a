#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace rh {

// What the relay's registration "error" means for the connection. Stateless.
namespace RegistrationFailure {

inline constexpr std::array<std::string_view, 6> knownCodes{
    "authentication-refused", "registration-busy", "device-unavailable", "busy", "rate-limited", "protocol",
};

struct Classification {
    std::string code;  // one of knownCodes
    bool retry = false;
    bool operator==(const Classification&) const = default;
};

// `code` is the message's "code" when it is a known code, else "protocol". Only a registration
// still held by an older connection is worth waiting for: `retry` is true only for
// "registration-busy" with the JSON boolean "retry" true, and never once `registered`.
Classification classify(const nlohmann::json& message, bool registered);

}  // namespace RegistrationFailure
}  // namespace rh
