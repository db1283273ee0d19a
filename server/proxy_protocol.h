#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/addresses.h"

namespace rh::server {

// The PROXY protocol header that a load balancer (HAProxy's send-proxy / send-proxy-v2, cloud
// balancers) writes at the start of each connection it opens to the relay, naming the client it
// carries.
namespace ProxyProtocol {

// The longest header the relay reads: a v1 line is at most 107 bytes; a v2 header is 16 bytes
// and its addresses, which for a balancer that adds a few TLVs stay well under this.
inline constexpr std::size_t maximumHeader = 16 + 520;

struct Header {
    enum class Status {
        incomplete,  // a valid beginning: read more (up to maximumHeader)
        invalid,     // not a PROXY header, or a broken one: `error` says why
        complete,
    };
    Status status = Status::incomplete;
    std::size_t length = 0;  // complete: the bytes the header takes; what follows is the client's
    // complete: the client's address; nothing when the proxy speaks for itself (v2 LOCAL, the
    // health checks) or does not know it (v1 UNKNOWN, v2 UNSPEC), and the proxy's own then counts.
    std::optional<IpAddress> source;
    std::string error;
};

// Reads the header at the start of `bytes`, v1 (text) or v2 (binary).
Header parse(std::string_view bytes);

}  // namespace ProxyProtocol
}  // namespace rh::server
