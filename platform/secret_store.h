#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rh {

// A store failure as the secret service reported it: the library's error code and its message
// (absent when the library gave none).
struct SecretStoreFailure {
    std::int32_t status = 0;
    std::optional<std::string> description;
};

// The one secret item holding the host's credential record. Implementations never show a
// prompt: a locked collection or a refused access is a failure.
class SecretStore {
public:
    struct ReadResult {
        enum class Kind { found, notFound, failed };
        Kind kind = Kind::notFound;
        std::string data;                // the secret when found, byte for byte
        SecretStoreFailure failure;      // when failed
    };

    virtual ~SecretStore() = default;

    virtual ReadResult read() = 0;
    // Creates the item with its label and secret. Never replaces an existing item.
    virtual std::optional<SecretStoreFailure> add(const std::string& label, const std::string& data) = 0;
    // Replaces the secret of the existing item; fails when there is none.
    virtual std::optional<SecretStoreFailure> update(const std::string& data) = 0;
};

}  // namespace rh
