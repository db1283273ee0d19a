/*
 * Works out the client behind a chain of reverse proxies from the headers of one request.
 * forwardedClient joins the field lines of the chosen header into one list and cuts it into
 * entries: split and forValue take the `for` value out of each Forwarded element, while
 * X-Forwarded-For is cut at plain commas. pick then walks the entries from the right, has node
 * classify each one, and stops at the first that is unusable or outside the trusted networks. The
 * cut pieces are views into the joined text, which has to outlive them; each Entry owns its text.
 */
#include "server/forwarded.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace rh::server {
namespace {

// One hop as a header names it.
struct Node {
    enum class Kind { address, unnamed, malformed };
    // Starts as malformed so that node() can return from any failed check without setting it.
    Kind kind = Kind::malformed;
    IpAddress address;
};

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Folds only `text`, so `lower` has to be lowercase already. The sizes are compared first because
// std::equal takes its length from `text` and would read past the end of a shorter `lower`.
bool equalsLower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// from_chars accepts no sign or space here, and `end` has to reach the end of the text, so "80x"
// fails. The length limit also turns away zero padding such as "000080".
bool isPort(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && text.size() <= 5 && ec == std::errc() && end == text.data() + text.size() &&
           value <= 65535;
}

// An RFC 7239 obfuscated name or port: "_" and letters, digits, ".", "_", "-".
bool isObfuscated(std::string_view text) {
    return text.size() >= 2 && text.front() == '_' && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
           });
}

// "192.0.2.7", "192.0.2.7:443", "2001:db8::7" (without a port only), "[2001:db8::7]" or
// "[2001:db8::7]:443"; with `named`, also "unknown" and obfuscated names and ports.
Node node(std::string_view text, bool named) {
    Node result;
    std::string_view host = text;
    std::string_view port;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return result;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return result;
            port = rest.substr(1);
            hasPort = true;
        }
        if (host.find(':') == std::string_view::npos) return result;  // brackets are for IPv6
    } else if (const std::size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        hasPort = true;
    }
    if (hasPort && !isPort(port) && !(named && isObfuscated(port))) return result;
    if (named && (equalsLower(host, "unknown") || isObfuscated(host))) {
        result.kind = Node::Kind::unnamed;
        return result;
    }
    const auto address = IpAddress::parse(host);
    if (!address) return result;
    result.kind = Node::Kind::address;
    result.address = *address;
    return result;
}

// Splits at `separator` outside quoted strings (with their backslash escapes); nothing when a
// quoted string does not end.
std::optional<std::vector<std::string_view>> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Jumps over the escaped character, so an escaped quote does not end the string. A
        // backslash at the very end leaves `quoted` set, and the result is nothing.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (quoted) return std::nullopt;
    // The piece after the last separator is added even when empty: "a;;b" gives three parts and
    // empty text gives one. The callers skip the blank ones.
    parts.push_back(text.substr(start));
    return parts;
}

std::string joined(const std::vector<std::string_view>& lines) {
    std::string text;
    for (const auto line : lines) {
        if (!text.empty()) text += ',';
        text += line;
    }
    return text;
}

// One entry of a header's list: a node, or an element that is malformed as a whole.
struct Entry {
    // The unquoted value, or the whole trimmed element when malformed; pick() quotes it in its
    // error.
    std::string text;
    bool malformed = false;
};

// The `for` value of one Forwarded element, unquoted; nothing when the element has none.
std::optional<Entry> forValue(std::string_view element) {
    const Entry malformed{std::string(trimmed(element)), true};
    const auto pairs = split(element, ';');
    if (!pairs) return malformed;
    std::optional<Entry> found;
    for (const auto rawPair : *pairs) {
        const std::string_view pair = trimmed(rawPair);
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) return malformed;
        if (!equalsLower(pair.substr(0, equals), "for")) continue;
        if (found) return malformed;  // one hop, one client
        std::string_view value = pair.substr(equals + 1);
        std::string unquoted;
        if (!value.empty() && value.front() == '"') {
            if (value.size() < 2 || value.back() != '"') return malformed;
            value = value.substr(1, value.size() - 2);
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Drops the backslash and keeps the character after it, whatever it is.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                unquoted += value[i];
            }
        } else {
            unquoted = value;
        }
        found = Entry{unquoted};
    }
    return found;
}

// The rightmost untrusted node among `nodes` (read from the right), or the leftmost.
ForwardedClient pick(const std::vector<Entry>& nodes, bool named, const std::string& header,
                     const std::vector<Cidr>& trusted) {
    ForwardedClient result;
    if (nodes.empty()) {
        result.error = header + " names no client";
        return result;
    }
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        const Node hop = it->malformed ? Node{} : node(it->text, named);
        if (hop.kind == Node::Kind::malformed) {
            // A trusted hop further right may already have set the address, and an error must not
            // come with one.
            result.address.reset();
            result.error = header + " holds the malformed entry \"" + it->text + "\"";
            return result;
        }
        if (hop.kind == Node::Kind::unnamed) {
            result.address.reset();
            result.error = header + " names no client but \"" + it->text + "\"";
            return result;
        }
        // Stored before the trust check, so that the leftmost address remains when the loop runs
        // out of entries.
        result.address = hop.address;
        if (!inNetworks(hop.address, trusted)) return result;
    }
    return result;  // every hop a trusted proxy: the first
}

}  // namespace

// False for an empty list, so without trusted networks pick() stops at the rightmost entry.
bool inNetworks(const IpAddress& address, const std::vector<Cidr>& networks) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Cidr& network) { return network.contains(address); });
}

ForwardedClient forwardedClient(const ForwardingHeaders& headers, const std::vector<Cidr>& trusted) {
    std::vector<Entry> nodes;
    // Tests for field lines, not content: a Forwarded header that is present but blank yields no
    // nodes and ends in pick()'s error, without a look at X-Forwarded-For.
    if (!headers.forwarded.empty()) {
        const std::string text = joined(headers.forwarded);
        const auto elements = split(text, ',');
        if (!elements) return {std::nullopt, "Forwarded has a quoted string without its end"};
        for (const auto element : *elements) {
            if (trimmed(element).empty()) continue;
            if (auto value = forValue(element)) nodes.push_back(std::move(*value));
        }
        return pick(nodes, true, "Forwarded", trusted);
    }
    if (!headers.xForwardedFor.empty()) {
        const std::string text = joined(headers.xForwardedFor);
        std::string_view rest = text;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view entry = trimmed(rest.substr(0, comma));
            if (!entry.empty()) nodes.push_back({std::string(entry)});
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // This header has no quoting and no names for hidden hops, so "unknown" is not accepted as
        // an unnamed node here.
        return pick(nodes, false, "X-Forwarded-For", trusted);
    }
    return {};
}

}  // namespace rh::server
