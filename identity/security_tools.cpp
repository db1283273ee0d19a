/*
 * Splits URLs into components, builds relay endpoints from them, and wraps OpenSSL for random
 * bytes, hashing, key derivation and proof checks. parseUrl cuts the text down piece by piece and
 * hands the authority to parseAuthority; defaultRelayAddress and relayOverride both fill a
 * RelayAddress from its result. The strict hex decoder, bytes, guards the inputs of validProof.
 * Malformed text comes back as an empty optional or false, while random, verifier and
 * relayOverride throw HostError. The only state kept between calls is the default address, built
 * on first use.
 */
#include "identity/security_tools.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "texts/host_error.h"
#include "texts/owner_texts.h"

#ifndef RH_RELAY_HOST
#error "RH_RELAY_HOST must name the production relay host"
#endif

namespace rh {
namespace {

// Shared by every refusal in relayOverride, so the message does not tell which rule failed.
constexpr const char* relayRefused = "--relay 仅允许受控本地测试：ws://127.0.0.1:<端口>/browser/v2/socket。";

// Also the length verifier derives and the only key length validProof accepts.
constexpr std::size_t sha256Size = 32;

// Character classes of RFC 3986, on single bytes. Nothing outside printable ASCII belongs to
// any of them, so spaces, control characters and raw non-ASCII bytes are refused everywhere.
bool isAlpha(char c) {
    // Plain range comparisons do not depend on the locale and are defined for negative char
    // values, unlike std::isalpha.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether every character of `text` is in the class or is part of a "%XX" escape. Escapes are
// checked for form only and kept as written.
template <typename Allowed>
bool onlyAllowed(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Three characters must remain, '%' included: for a trailing "%4" only two do, and
            // text[i + 2] would read past the view.
            if (text.size() - i < 3) return false;
            if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            // Skips the two digits; the loop's own ++i then steps past the escape.
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

// '%' is missing from these classes because onlyAllowed handles escapes before it asks the class.
bool isPchar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}
bool isPathChar(char c) {
    return isPchar(c) || c == '/';
}
// Serves the fragment too. '#' is not in the class, so a second '#' makes the URL invalid.
bool isQueryChar(char c) {
    return isPchar(c) || c == '/' || c == '?';
}
bool isUserinfoChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':';
}
// Without '@' here, "a@b@c" fails: the first '@' ends the userinfo and "b@c" is no valid host.
bool isRegNameChar(char c) {
    return isUnreserved(c) || isSubDelim(c);
}

// Letter case is accepted and kept as written, so callers that compare the scheme do so
// case-sensitively.
bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme.front())) return false;
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// "[v6]" host: only an IPv6 address that inet_pton accepts (no zone, no IPvFuture).
bool validIpLiteral(std::string_view inner) {
    if (inner.empty() || inner.size() > 45) return false;
    // inet_pton needs a null-terminated string, which a view into the URL does not provide.
    std::string text(inner);
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Fills user, password, host and port: "u:p@[::1]:8080" gives u, p, ::1 and 8080. On false `out`
// may be partly filled, so the caller must drop it, as parseUrl does.
bool parseAuthority(std::string_view authority, UrlComponents& out) {
    if (auto at = authority.find('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (!onlyAllowed(userinfo, isUserinfoChar)) return false;
        // Only the first colon separates, so "a:b:c" is user a with password b:c.
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            out.user = std::string(userinfo.substr(0, colon));
            out.password = std::string(userinfo.substr(colon + 1));
        } else {
            out.user = std::string(userinfo);
        }
        authority.remove_prefix(at + 1);
    }

    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        if (!validIpLiteral(authority.substr(1, close - 1))) return false;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        // Only a port may follow the bracket; "[::1]80" is refused.
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        // The first colon ends the name, so in "a:b:80" the port text is "b:80" and fails the
        // digit check below.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        if (!onlyAllowed(host, isRegNameChar)) return false;
    }
    // Set even when empty, so an absent host means the URL had no "//" part at all.
    out.host = std::string(host);

    if (!rest.empty()) {
        std::string_view digits = rest.substr(1);  // after ':'; an empty port means none
        std::int64_t port = 0;
        for (char c : digits) {
            if (!isDigit(c)) return false;
            // Tested before multiplying, so port * 10 + 9 still fits in 64 bits. Values above
            // 65535 pass here; a caller that needs a real port must check the range, as
            // relayOverride does.
            if (port > (INT64_MAX - 9) / 10) return false;
            port = port * 10 + (c - '0');
        }
        if (!digits.empty()) out.port = port;
    }
    return true;
}

std::string_view relayHost() {
    return RH_RELAY_HOST;
}

}  // namespace

std::optional<UrlComponents> parseUrl(std::string_view text) {
    UrlComponents out;

    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view scheme = text.substr(0, colon);
    if (!validScheme(scheme)) return std::nullopt;
    out.scheme = std::string(scheme);
    std::string_view rest = text.substr(colon + 1);

    // The fragment runs from the first '#' to the end; the query from the first '?' before it.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!onlyAllowed(fragment, isQueryChar)) return std::nullopt;
        out.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!onlyAllowed(query, isQueryChar)) return std::nullopt;
        out.query = std::string(query);
        rest = rest.substr(0, question);
    }

    // Without "//" the remainder is all path and host stays absent: "a:b" has scheme a and path b.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The slash stays with the path; without one the path is empty.
        auto slash = rest.find('/');
        if (!parseAuthority(rest.substr(0, slash), out)) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!onlyAllowed(rest, isPathChar)) return std::nullopt;
    out.path = std::string(rest);
    return out;
}

const RelayAddress& defaultRelayAddress() {
    // A function-local static is initialised once even with concurrent callers; if the lambda
    // throws, the next call tries again.
    static const RelayAddress address = [] {
        std::string text = "wss://" + std::string(relayHost()) + "/browser/v2/socket";
        auto parts = parseUrl(text);
        // The build refuses a relay host that cannot form this URL, so this only guards edits.
        if (!parts || !parts->host) throw std::logic_error("invalid RH_RELAY_HOST: " + text);
        RelayAddress result;
        result.text = text;
        result.scheme = parts->scheme;
        result.host = *parts->host;
        result.port = static_cast<std::uint16_t>(parts->port.value_or(443));
        result.path = parts->path;
        return result;
    }();
    return address;
}

namespace SecurityTools {

Bytes random(std::size_t count) {
    // RAND_bytes takes an int, so a larger count would be garbled by the cast below.
    if (count > static_cast<std::size_t>(INT_MAX)) throw HostError(std::string(text(Text::randomFailed)));
    Bytes buffer(count, 0);
    if (count > 0 && RAND_bytes(buffer.data(), static_cast<int>(count)) != 1) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        throw HostError(std::string(text(Text::randomFailed)));
    }
    return buffer;
}

// The text length is halved rather than `count` doubled, so a huge count cannot overflow. Refusing
// uppercase leaves each byte string exactly one accepted spelling.
std::optional<Bytes> bytes(std::string_view text, std::size_t count) {
    // Count 0 is refused: no stored or exchanged value is empty.
    if (count == 0 || text.size() % 2 != 0 || text.size() / 2 != count) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // The whole text is checked before decoding, so the -1 of nibble is never shifted into a byte.
    for (char c : text) {
        if (nibble(c) < 0) return std::nullopt;
    }
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // "a7" becomes 10 << 4 | 7, which is 167.
        out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    }
    return out;
}

std::string hex(const Bytes& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // The high digit goes first and leading zeros stay: byte 15 gives "0f", the form that
        // bytes reads back.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// Hashes the key's text as given, not the bytes it spells, so the same key in other letter case
// would get another ID.
std::string deviceID(std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != sha256Size) {
        // SHA-256 does not fail on a working library; a made-up ID would be worse than stopping.
        throw std::runtime_error("SHA-256 is unavailable");
    }
    // The first eight digest bytes form a big-endian number. The remainder lies in 0 to
    // 8999999999, so adding 1000000000 always gives ten digits without a leading zero: 9000000005
    // becomes 5, then 1000000005.
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
    return std::to_string(value % 9000000000ULL + 1000000000ULL);
}

Bytes verifier(std::string_view password, const Bytes& salt) {
    if (password.size() > static_cast<std::size_t>(INT_MAX) ||
        salt.size() > static_cast<std::size_t>(INT_MAX)) {
        throw HostError(std::string(text(Text::derivationFailed)));
    }
    // The buffer size sets the derived length. Changing it or the iteration count changes what a
    // password derives to, so verifiers made before would no longer match.
    Bytes out(sha256Size, 0);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), pbkdf2Iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        throw HostError(std::string(text(Text::derivationFailed)));
    }
    return out;
}

bool validProof(std::string_view proof, std::string_view nonce, const Bytes& verifier) {
    // The nonce is decoded only to check its form; the MAC below runs over its 64 text characters.
    if (!bytes(nonce, 32)) return false;
    auto given = bytes(proof, 32);
    if (!given) return false;
    // A verifier of another size is never a stored one; with an empty key the MAC would be
    // computable by anyone who saw the nonce.
    if (verifier.size() != sha256Size) return false;

    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), verifier.data(), static_cast<int>(verifier.size()),
              reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), expected, &length) ||
        length != sha256Size) {
        return false;
    }
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // reveal how much of a guess matched.
    bool equal = CRYPTO_memcmp(expected, given->data(), sha256Size) == 0;
    // The expected MAC is itself a valid proof for this nonce, so it is wiped from the stack.
    OPENSSL_cleanse(expected, sizeof expected);
    return equal;
}

RelayAddress relayOverride(std::string_view text) {
    auto parts = parseUrl(text);
    if (!parts) throw HostError(relayRefused);
    if (parts->scheme != "ws") throw HostError(relayRefused);
    // Compared as text, so "localhost" is refused. An absent host is unequal too, which makes the
    // later *parts->host valid.
    if (parts->host != "127.0.0.1") throw HostError(relayRefused);
    // The port must be written out, and this range makes the cast to 16 bits below lossless.
    if (!parts->port || *parts->port < 1 || *parts->port > 65535) throw HostError(relayRefused);
    if (parts->path != "/browser/v2/socket") throw HostError(relayRefused);
    // Presence counts, not content: a bare trailing '?' gives an empty query and is refused.
    if (parts->user || parts->password || parts->query || parts->fragment) throw HostError(relayRefused);

    RelayAddress address;
    address.text = std::string(text);
    address.scheme = parts->scheme;
    address.host = *parts->host;
    address.port = static_cast<std::uint16_t>(*parts->port);
    address.path = parts->path;
    return address;
}

}  // namespace SecurityTools
}  // namespace rh
