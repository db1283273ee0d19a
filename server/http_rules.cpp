/*
 * Reduces web origins to one canonical spelling so that they can be compared as plain text.
 * hostAndPort does the parsing for both sides: canonicalOrigin gives it what follows the scheme of
 * an origin, ownOrigin gives it a Host header. originAllowed canonicalises only the origin under
 * test, so `own` and `allowed` have to be canonical beforehand. requestScheme yields the "http" or
 * "https" that ownOrigin needs.
 */
#include "server/http_rules.h"

#include <algorithm>
#include <charconv>

#include "server/addresses.h"

namespace rh::server {
namespace {

// Changes only A to Z, whatever the locale; other bytes pass through as they are.
std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Expects lowercase input, as hostAndPort provides. Because '/' and '@' are not in the set, a host
// followed by a path or preceded by user information is refused.
bool hostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// "host[:port]" of a URL authority without user information, for `scheme`, in canonical form.
std::optional<std::string> hostAndPort(std::string_view scheme, std::string_view text) {
    const std::string lower = lowercase(text);
    std::string_view rest = lower;
    std::string host;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || !IpAddress::parse(rest.substr(1, close - 1)))
            return std::nullopt;
        // The brackets stay part of the host, so "[2001:DB8::7]:8443" becomes
        // "[2001:db8::7]:8443".
        host = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        host = std::string(rest.substr(0, colon));
        // Leaves the colon in place, so that both kinds of host share the port check below.
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), hostNameCharacter)) return std::nullopt;
    }
    if (rest.empty()) return host;
    if (rest.front() != ':') return std::nullopt;
    const std::string_view digits = rest.substr(1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // A bare "host:" is refused, and so is anything after the digits, such as a path. Zero padding
    // within five digits is accepted and vanishes: "00443" becomes 443.
    if (digits.empty() || digits.size() > 5 || ec != std::errc() || end != digits.data() + digits.size() ||
        port == 0 || port > 65535) {
        return std::nullopt;
    }
    // For https, "example.org:443" becomes "example.org" while "example.org:80" keeps its port.
    // Any scheme other than "https" gets 80.
    const unsigned defaultPort = scheme == "https" ? 443 : 80;
    return port == defaultPort ? host : host + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> canonicalOrigin(std::string_view origin) {
    const std::size_t separator = origin.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string scheme = lowercase(origin.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const auto host = hostAndPort(scheme, origin.substr(separator + 3));
    if (!host) return std::nullopt;
    return scheme + "://" + *host;
}

std::optional<std::string> ownOrigin(std::string_view scheme, std::string_view host) {
    const auto hostPort = hostAndPort(scheme, host);
    if (!hostPort) return std::nullopt;
    // The scheme is copied as given, so the caller has to pass it in lowercase for the result to
    // be canonical.
    return std::string(scheme) + "://" + *hostPort;
}

bool originAllowed(std::optional<std::string_view> origin, std::string_view own,
                   const std::vector<std::string>& allowed) {
    if (!origin) return true;
    const auto canonical = canonicalOrigin(*origin);
    if (!canonical) return false;
    return *canonical == own || std::find(allowed.begin(), allowed.end(), *canonical) != allowed.end();
}

std::string requestScheme(bool tls, bool fromTrustedProxy, std::string_view forwardedProto,
                          std::string_view forwarded) {
    const std::string own = tls ? "https" : "http";
    if (!fromTrustedProxy) return own;
    auto known = [](std::string_view value) -> std::optional<std::string> {
        std::string lower = lowercase(trimmed(value));
        // Forwarded may write proto="https" with quotes. The size check keeps a single quote
        // character from counting as a pair, where size() - 2 would wrap around.
        if (lower.size() >= 2 && lower.front() == '"' && lower.back() == '"')
            lower = lower.substr(1, lower.size() - 2);
        if (lower == "http" || lower == "https") return lower;
        return std::nullopt;
    };
    // Any text in X-Forwarded-Proto settles the answer: "https, http" gives "https", and "ftp"
    // gives the connection's own scheme without a look at Forwarded.
    if (!trimmed(forwardedProto).empty()) {
        return known(forwardedProto.substr(0, forwardedProto.find(','))).value_or(own);
    }
    // Forwarded: for=192.0.2.1;proto=https, for=...: the first element is the browser's side.
    std::string_view element = forwarded.substr(0, forwarded.find(','));
    while (!element.empty()) {
        const std::size_t end = element.find(';');
        const std::string_view pair = trimmed(element.substr(0, end));
        // Removes the pair together with its semicolon, so each pass shortens `element` and the
        // loop ends.
        element.remove_prefix(end == std::string_view::npos ? element.size() : end + 1);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && lowercase(trimmed(pair.substr(0, equals))) == "proto") {
            return known(pair.substr(equals + 1)).value_or(own);
        }
    }
    return own;
}

}  // namespace rh::server
