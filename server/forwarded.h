#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/addresses.h"

namespace rh::server {

// Whether `address` lies in one of the networks.
bool inNetworks(const IpAddress& address, const std::vector<Cidr>& networks);

// Where a reverse proxy says its request came from: the headers of one request received from a
// trusted proxy, every field line of each in the order received.
struct ForwardingHeaders {
    std::vector<std::string_view> forwarded;      // RFC 7239 `Forwarded`
    std::vector<std::string_view> xForwardedFor;  // `X-Forwarded-For`
};

struct ForwardedClient {
    // The client; nothing when the headers name none (neither header, or `for=unknown` or an
    // obfuscated name) or when they are malformed: the proxy's own address then counts.
    std::optional<IpAddress> address;
    std::string error;  // why the headers were not used, when they are there but unusable
};

// The client of a request that came from a trusted proxy. `Forwarded` wins when the request has
// both headers. Each header is one list over all its field lines; the client is its rightmost
// entry that is not itself one of `trusted` (entries left of it are the client's own words and
// are not read), or the leftmost when every entry is trusted.
ForwardedClient forwardedClient(const ForwardingHeaders& headers, const std::vector<Cidr>& trusted);

}  // namespace rh::server
