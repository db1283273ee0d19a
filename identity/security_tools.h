#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rh {

using Bytes = std::vector<std::uint8_t>;

// A URL split into its components; each optional part is absent when the text has none.
struct UrlComponents {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute URL ("scheme://[user[:password]@]host[:port]/path[?query][#fragment]").
// Nothing when the text is not a well-formed URL.
std::optional<UrlComponents> parseUrl(std::string_view text);

// A relay WebSocket endpoint.
struct RelayAddress {
    std::string text;        // the whole URL
    std::string scheme;      // "ws" or "wss"
    std::string host;
    std::uint16_t port = 0;  // explicit or the scheme's default
    std::string path;        // with the query, if any
    // PEM certificates trusted for this relay besides the system's (the administrator's CA file).
    std::string trustedCertificates;

    bool secure() const { return scheme == "wss"; }
    bool operator==(const RelayAddress&) const = default;
};

// The production endpoint: wss://<build-time relay host>/browser/v2/socket.
const RelayAddress& defaultRelayAddress();

// Stateless security primitives on OpenSSL. Hex text is lowercase, two digits per byte.
namespace SecurityTools {

inline constexpr int pbkdf2Iterations = 600000;

// `count` cryptographically secure random bytes; throws HostError when the source fails.
Bytes random(std::size_t count);

// Strict hex decoding: exactly 2*count lowercase hex digits, else nothing (also at count 0).
std::optional<Bytes> bytes(std::string_view text, std::size_t count);

// Lowercase hex text of `data`, "%02x" per byte.
std::string hex(const Bytes& data);

// The 10-digit device ID derived from the device key's hex text. Throws std::runtime_error only
// if the crypto library cannot compute SHA-256 at all, rather than return a wrong ID.
std::string deviceID(std::string_view key);

// PBKDF2-HMAC-SHA256(password UTF-8 bytes, salt, 600000, 32); throws HostError on failure.
Bytes verifier(std::string_view password, const Bytes& salt);

// Whether `proof` is the lowercase hex of HMAC-SHA256(verifier, nonce text); constant time.
// False for a verifier that is not 32 bytes.
bool validProof(std::string_view proof, std::string_view nonce, const Bytes& verifier);

// Accepts only ws://127.0.0.1:<port>/browser/v2/socket; throws HostError otherwise.
RelayAddress relayOverride(std::string_view text);

}  // namespace SecurityTools
}  // namespace rh
