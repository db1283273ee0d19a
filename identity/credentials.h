#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "texts/host_error.h"
#include "platform/secret_store.h"

namespace rh {

// The host's only persistent secret: the device key and, once a password is set, its salt and
// verifier, all as lowercase hex text.
//
// Every record wipes its verifier's characters when it goes. A record is never moved from (the
// destructor leaves it no move): each copy is a record of its own and wipes its own.
struct Credentials {
    std::string key;
    std::optional<std::string> salt;
    std::optional<std::string> verifier;

    ~Credentials();

    bool passwordSet() const { return salt.has_value() && verifier.has_value(); }

    // Throws the damaged-record HostError when an invariant fails.
    void validate() const;

    // Compact JSON with "key" and, when present, "salt" and "verifier". Throws HostError with
    // the encoder's own description when a field is not UTF-8 text. The caller wipes the text
    // once it is stored.
    std::string toJSON() const;
    // Nothing when the text is not a JSON object with a string "key" and string-or-null
    // "salt" and "verifier"; other members are ignored. Does not validate.
    static std::optional<Credentials> fromJSON(const std::string& text);

    bool operator==(const Credentials&) const = default;
};

namespace IdentityKeyring {

inline constexpr const char* schemaName = "com.velmorasolen.remote.host";
inline constexpr const char* service = "com.velmorasolen.remote.host";
inline constexpr const char* account = "host-identity-v2";
inline constexpr const char* label = "岚舟澄屿远程中心设备身份与密码校验";

// The owner-facing error for a store failure with its status and the library's description.
HostError failure(std::int32_t status, const std::optional<std::string>& description);
inline HostError failure(const SecretStoreFailure& f) { return failure(f.status, f.description); }

// Start-up load: reads the record, or creates a key-only record when the store has no item.
// An existing item is never rewritten, whatever is wrong with it. Throws HostError.
Credentials loadOrCreate(SecretStore& store);

}  // namespace IdentityKeyring
}  // namespace rh
