/*
 * Recognises a PROXY protocol header at the start of a connection's bytes and extracts the client
 * address from it. The parser keeps no state: the caller passes everything received so far, and
 * calls again with more bytes while the answer is incomplete. The first bytes choose between the
 * text form and the binary form, and anything that can no longer become either is invalid at once.
 * Both forms enforce their size limit before asking for more, so a sender cannot keep the caller
 * waiting for a header that would be refused anyway.
 */
#include "server/proxy_protocol.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rh::server::ProxyProtocol {
namespace {

using Status = Header::Status;

constexpr std::string_view v1Prefix = "PROXY ";
constexpr std::size_t v1Longest = 107;  // with its CRLF
// The length is given because the signature contains a NUL as its fifth byte; without it the view
// would end after four bytes.
constexpr std::string_view v2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

Header invalid(std::string error) {
    Header header;
    header.status = Status::invalid;
    header.error = std::move(error);
    return header;
}

// Whether `bytes` could still grow into `whole`.
bool beginsLike(std::string_view bytes, std::string_view whole) {
    // Strictly shorter: once `bytes` holds all of `whole`, parse must hand over to the version's
    // own parser.
    return bytes.size() < whole.size() && whole.substr(0, bytes.size()) == bytes;
}

// Splits at every single space and keeps empty words, so a doubled or trailing space adds a field
// and the line then fails the count of six.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at <= line.size()) {
        const std::size_t space = line.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        result.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return result;
}

bool isPort(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: from_chars stops at the first other character, and `end`
    // shows it. "0" passes, while "080", "70000" and "80x" do not.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= 65535 &&
           (text.size() == 1 || text.front() != '0');
}

// An address in the one family the line names, as the sender must write it.
std::optional<IpAddress> addressOf(std::string_view text, int family) {
    // inet_pton needs a NUL-terminated string, which a view into the line is not.
    const std::string copy(text);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(family, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return IpAddress::parse(copy);
}

Header parseV1(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) {
        if (bytes.size() >= v1Longest) return invalid("a PROXY v1 line longer than 107 bytes");
        // A final CR may still be waiting for its LF, so only a break followed by something else
        // is hopeless already.
        if (bytes.find_first_of("\r\n") != std::string_view::npos && bytes.back() != '\r')
            return invalid("a PROXY v1 line with a stray line break");
        return {};
    }
    if (end + 2 > v1Longest) return invalid("a PROXY v1 line longer than 107 bytes");
    const std::string_view line = bytes.substr(0, end);
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return invalid("a PROXY v1 line with a stray line break");
    const auto fields = words(line);
    Header header;
    header.status = Status::complete;
    header.length = end + 2;
    if (fields.size() >= 2 && fields[1] == "UNKNOWN") return header;  // the rest is to be ignored
    if (fields.size() != 6) return invalid("a PROXY v1 line without its six fields");
    int family = 0;
    if (fields[1] == "TCP4") {
        family = AF_INET;
    } else if (fields[1] == "TCP6") {
        family = AF_INET6;
    } else {
        return invalid("a PROXY v1 line with the unknown protocol " + std::string(fields[1]));
    }
    const auto source = addressOf(fields[2], family);
    if (!source || !addressOf(fields[3], family))
        return invalid("a PROXY v1 line whose addresses are not " + std::string(fields[1]));
    if (!isPort(fields[4]) || !isPort(fields[5])) return invalid("a PROXY v1 line with a bad port");
    header.source = source;
    return header;
}

Header parseV2(std::string_view bytes) {
    constexpr std::size_t fixed = 16;
    if (bytes.size() < fixed) return {};
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    // Two fields share each byte: 0x21 is version 2 with command 1, and 0x11 has family 1 in its
    // upper half. The lower half, the transport, is not checked.
    const unsigned version = byte(12) >> 4;
    const unsigned command = byte(12) & 0x0f;
    const unsigned family = byte(13) >> 4;
    // Big-endian, and not counting the 16 fixed bytes: 0x00 0x0C means 12 more, a header of 28
    // bytes.
    const std::size_t length = (std::size_t{byte(14)} << 8) | byte(15);
    if (version != 2) return invalid("a PROXY v2 header of version " + std::to_string(version));
    if (command > 1) return invalid("a PROXY v2 header with the unknown command " + std::to_string(command));
    if (family > 3) return invalid("a PROXY v2 header with the unknown family " + std::to_string(family));
    // Comes before the wait for the remaining bytes, so a header announcing more than 520 is
    // refused as soon as its length is known.
    if (fixed + length > maximumHeader)
        return invalid("a PROXY v2 header of " + std::to_string(fixed + length) + " bytes, over " +
                       std::to_string(maximumHeader));
    if (bytes.size() < fixed + length) return {};
    Header header;
    header.status = Status::complete;
    header.length = fixed + length;
    constexpr unsigned local = 0;
    constexpr unsigned inet = 1;
    constexpr unsigned inet6 = 2;
    constexpr unsigned unixSocket = 3;
    // Source and destination address with their ports: 4+4+2+2 for IPv4, 16+16+2+2 for IPv6, and
    // two paths of 108 bytes for Unix sockets. Anything beyond that is skipped as part of
    // `length`.
    const std::size_t needed = family == inet ? 12 : family == inet6 ? 36 : family == unixSocket ? 216 : 0;
    if (length < needed) return invalid("a PROXY v2 header too short for its addresses");
    if (command == local || (family != inet && family != inet6)) return header;
    IpAddress source;
    if (family == inet) {
        std::memcpy(source.bytes.data(), bytes.data() + fixed, 4);
    } else {
        in6_addr v6{};
        std::memcpy(v6.s6_addr, bytes.data() + fixed, 16);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        const auto parsed = IpAddress::parse(text);  // a mapped IPv4 address counts as IPv4
        if (!parsed) return invalid("a PROXY v2 header with an unreadable address");
        source = *parsed;
    }
    header.source = source;
    return header;
}

}  // namespace

Header parse(std::string_view bytes) {
    // Fewer bytes than a prefix, but matching so far: "PRO" is incomplete, "PRX" is invalid.
    if (bytes.empty() || beginsLike(bytes, v1Prefix) || beginsLike(bytes, v2Signature)) return {};
    if (bytes.substr(0, v1Prefix.size()) == v1Prefix) return parseV1(bytes);
    if (bytes.substr(0, v2Signature.size()) == v2Signature) return parseV2(bytes);
    return invalid("no PROXY header");
}

}  // namespace rh::server::ProxyProtocol
