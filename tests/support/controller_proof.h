#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <string_view>

namespace rh::test {

// Hex text as a controller writes it: two lowercase digits per byte.
inline std::string toHex(const unsigned char* data, std::size_t size) {
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex += "0123456789abcdef"[data[i] >> 4];
        hex += "0123456789abcdef"[data[i] & 15];
    }
    return hex;
}

// The bytes of lowercase hex text; nothing when it is not that.
inline std::optional<std::string> fromHex(std::string_view hex) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// The proof a controller that knows the password sends: HMAC-SHA256 over the nonce text, keyed
// with the verifier's bytes, as lowercase hex. Computed here without the host's own helpers, so
// that a fault there cannot hide itself.
inline std::string proofFromVerifier(std::string_view verifierHex, std::string_view nonce) {
    const std::string key = fromHex(verifierHex).value_or(std::string());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), mac, &length);
    return toHex(mac, length);
}

}  // namespace rh::test
