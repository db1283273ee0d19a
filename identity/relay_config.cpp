/*
 * Parses the relay configuration into an address with optional trusted certificates, or into the
 * first error and its line. readRelayConfig fetches the file and parseRelayConfig walks its lines,
 * passing url values to relayOf and ca-file values to certificatesOf. A missing file gives neither
 * relay nor error, so callers must tell three outcomes apart. describe words an error for the
 * owner, and controllerPage builds a web address from an accepted relay.
 */
#include "identity/relay_config.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <variant>

#include "texts/owner_texts.h"

namespace rh {
namespace {

constexpr std::string_view relayPath = "/browser/v2/socket";

// Dropping the carriage return lets files with CRLF line ends parse. The result is a view into the
// input and lives no longer than it.
std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool isIPv4(const std::string& host) {
    in_addr address{};
    // inet_pton gives 1 only for a complete address. Short forms such as "127.1" fail here, and
    // validHost then refuses them as all digits and dots.
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIPv6(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// A DNS name of letters, digits and inner hyphens, one or more labels of at most 63 characters;
// or an IP address. parseUrl's host rule allows far more (escapes, sub-delimiters), none of which
// names a server that a certificate can be checked against.
bool validHost(const std::string& host) {
    if (isIPv4(host) || isIPv6(host)) return true;
    if (host.empty() || host.size() > 253) return false;
    std::string_view rest = host;
    // The loop would miss a final dot: for "a." it takes the label "a", is left with an empty rest
    // and stops.
    if (rest.back() == '.') return false;
    bool allDigitsAndDots = true;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        // Without a further dot, find gives npos and substr takes all that remains. Two dots in a
        // row, as in "a..b", show up as an empty label.
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && c != '-') return false;
            if (!(c >= '0' && c <= '9')) allDigitsAndDots = false;
        }
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    // "300.1.1.1" and the like are neither an address nor a name.
    return !allDigitsAndDots;
}

// The relay named by `value`, or the reason it cannot be used.
std::variant<RelayAddress, std::string> relayOf(std::string_view value) {
    const auto parts = parseUrl(value);
    if (!parts) return std::string(text(Text::relayConfigBadUrl));
    if (parts->scheme != "wss" && parts->scheme != "ws") return std::string(text(Text::relayConfigScheme));
    if (!parts->host) return std::string(text(Text::relayConfigBadUrl));
    std::string host = *parts->host;
    if (!validHost(host)) return std::string(text(Text::relayConfigBadHost));
    // The comparison is with the literal address, so "localhost" and "::1" are refused for ws as
    // well.
    if (parts->scheme == "ws" && host != "127.0.0.1") return std::string(text(Text::relayConfigPlainNotLocal));
    if (parts->port && (*parts->port < 1 || *parts->port > 65535)) return std::string(text(Text::relayConfigBadPort));
    // An unencrypted relay must name its port, since the default of 443 filled in below suits only
    // wss.
    if (parts->scheme == "ws" && !parts->port) return std::string(text(Text::relayConfigBadPort));
    // The path must match exactly, and user, password, query and fragment must be absent, not
    // merely empty.
    if (parts->path != relayPath || parts->user || parts->password || parts->query || parts->fragment) {
        return std::string(text(Text::relayConfigBadPath));
    }
    RelayAddress address;
    address.text = std::string(value);
    address.scheme = parts->scheme;
    address.host = std::move(host);
    // The cast cannot truncate, as a given port was checked to lie within 1 to 65535.
    address.port = static_cast<std::uint16_t>(parts->port.value_or(443));
    address.path = parts->path;
    return address;
}

// The certificates of the file named by `path`, or the reason they cannot be used.
std::variant<std::string, std::string> certificatesOf(
    const std::string& path, const std::function<FileRead(const std::string&)>& readFile) {
    using Result = std::variant<std::string, std::string>;
    // Both alternatives are std::string, so only the index tells them apart: 0 holds the
    // certificates, 1 the reason. The path must not be empty for front(); parseRelayConfig refuses
    // empty values beforehand.
    if (path.front() != '/') return Result(std::in_place_index<1>, std::string(text(Text::relayConfigCaRelative)));
    FileRead read = readFile(path);
    switch (read.outcome) {
        case FileRead::Outcome::missing:
            return Result(std::in_place_index<1>, format(Text::relayConfigCaMissing, {path}));
        case FileRead::Outcome::failed:
            return Result(std::in_place_index<1>, format(Text::relayConfigCaUnreadable, {path, read.error}));
        case FileRead::Outcome::read:
            break;
    }
    if (!holdsPemCertificates(read.contents)) {
        return Result(std::in_place_index<1>, format(Text::relayConfigCaNotPem, {path}));
    }
    return Result(std::in_place_index<0>, std::move(read.contents));
}

RelayConfig failure(int line, std::string reason) {
    return {std::nullopt, RelayConfigError{line, std::move(reason)}};
}

}  // namespace

bool holdsPemCertificates(std::string_view pem) {
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure the
    // text itself, so larger input is refused before the cast.
    if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return false;
    int count = 0;
    while (std::unique_ptr<X509, decltype(&X509_free)> certificate{
               PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free}) {
        ++count;
    }
    // The loop ends at the end of the text (no start line found) or at a block that does not parse.
    const unsigned long error = ERR_peek_last_error();
    // One good certificate followed by a broken block gives a count of 1 but a different error, so
    // the whole text is refused and not accepted in part.
    const bool clean =
        error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
    // OpenSSL's error queue belongs to the thread; a leftover entry could be taken for the failure
    // of a later call.
    ERR_clear_error();
    return count > 0 && clean;
}

RelayConfig parseRelayConfig(std::string_view text, const std::function<FileRead(const std::string&)>& readFile) {
    std::optional<RelayAddress> relay;
    std::optional<std::string> caFile;
    std::string certificates;
    int caLine = 0;
    int number = 0;
    // The second condition lets an empty text pass through once; its single line is blank, and the
    // result is neither relay nor error.
    while (!text.empty() || number == 0) {
        ++number;
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;

        // The split is at the first equals sign, so a value may contain more of them.
        const auto equals = line.find('=');
        // The parameter text hides the function of that name, hence the qualified call.
        if (equals == std::string_view::npos) return failure(number, std::string(rh::text(Text::relayConfigNoEquals)));
        const std::string key(trimmed(line.substr(0, equals)));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key != "url" && key != "ca-file") return failure(number, format(Text::relayConfigUnknownKey, {key}));
        if ((key == "url" && relay) || (key == "ca-file" && caFile)) {
            return failure(number, format(Text::relayConfigDuplicate, {key}));
        }
        if (value.empty()) return failure(number, format(Text::relayConfigEmptyValue, {key}));

        if (key == "url") {
            auto address = relayOf(value);
            if (auto* reason = std::get_if<std::string>(&address)) return failure(number, std::move(*reason));
            relay = std::get<RelayAddress>(std::move(address));
        } else {
            caFile = std::string(value);
            caLine = number;
            // Read as soon as the line is met, so a bad certificate file is reported with this
            // line's number, even when url has not appeared yet.
            auto read = certificatesOf(*caFile, readFile);
            if (read.index() == 1) return failure(number, std::get<1>(std::move(read)));
            certificates = std::get<0>(std::move(read));
        }
    }
    // Checked after the loop because the two keys may come in either order; caLine still points at
    // the ca-file entry.
    if (caFile && !relay) return failure(caLine, std::string(rh::text(Text::relayConfigCaWithoutUrl)));
    if (relay) relay->trustedCertificates = std::move(certificates);
    return {std::move(relay), std::nullopt};
}

RelayConfig readRelayConfig(SystemFiles& files) {
    FileRead read = files.read(relayConfigPath);
    switch (read.outcome) {
        case FileRead::Outcome::missing:
            return {};
        case FileRead::Outcome::failed:
            return failure(0, read.error);
        case FileRead::Outcome::read:
            break;
    }
    return parseRelayConfig(read.contents, [&files](const std::string& path) { return files.read(path); });
}

std::string describe(const RelayConfigError& error) {
    if (error.line == 0) return format(Text::relayConfigUnreadable, {relayConfigPath, error.reason});
    return format(Text::relayConfigLine, {relayConfigPath, std::to_string(error.line), error.reason});
}

std::string controllerPage(const RelayAddress& relay, std::string_view deviceId) {
    const bool secure = relay.secure();
    // Appended piece by piece: GCC 12 at -O3 takes the temporaries of `"[" + host + "]"` for
    // overlapping copies and warns.
    std::string page = secure ? "https://" : "http://";
    // Among the hosts validHost accepts, only IPv6 addresses contain a colon. The brackets keep
    // those colons apart from the one before the port.
    const bool bracketed = relay.host.find(':') != std::string::npos;
    if (bracketed) page += '[';
    page += relay.host;
    if (bracketed) page += ']';
    if (relay.port != (secure ? 443 : 80)) {
        page += ':';
        page += std::to_string(relay.port);
    }
    page += '/';
    if (!deviceId.empty()) {
        // The ID is appended without escaping, so it must already be fit for a query value. An
        // empty one leaves the query out.
        page += "?device=";
        page.append(deviceId);
    }
    return page;
}

}  // namespace rh
