#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading members of a JSON message: a member of another type counts as missing, and a value
// that is not an object has no members.
namespace rh::protocol {

// The string member `name`, or null; the pointer lives as long as `message` is unchanged.
const std::string* stringAt(const nlohmann::json& message, std::string_view name);
std::optional<bool> boolAt(const nlohmann::json& message, std::string_view name);

// The number of Unicode scalars in valid UTF-8 text: the bytes that are not continuation bytes.
std::size_t scalarCount(std::string_view utf8);

}  // namespace rh::protocol
