#pragma once

#include <filesystem>
#include <optional>

#include "identity/security_tools.h"

namespace rh {

// The diagnostic modes. Each returns normally on success and throws on failure; the entry
// prints the mode's prefix and the error's message.
void selfTest();
void videoEncodingSelfTest(const std::optional<std::filesystem::path>& destination);
void protocolSelfTest(const RelayAddress& relay);

}  // namespace rh
