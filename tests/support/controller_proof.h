#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>
#include <vector>

namespace rh::test {

// The proof a controller that knows the password sends: HMAC-SHA256 over the nonce text, keyed
// with the verifier's bytes, as lowercase hex. Computed here without the host's own helpers, so
// that a fault there cannot hide itself.
inline std::string proofFromVerifier(std::string_view verifierHex, std::string_view nonce) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<unsigned char> key;
    for (std::size_t i = 0; i + 1 < verifierHex.size(); i += 2) {
        key.push_back(static_cast<unsigned char>(nibble(verifierHex[i]) * 16 + nibble(verifierHex[i + 1])));
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), mac, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += "0123456789abcdef"[mac[i] >> 4];
        out += "0123456789abcdef"[mac[i] & 15];
    }
    return out;
}

}  // namespace rh::test
