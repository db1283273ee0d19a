#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rh::server {

// The policy the controller page runs under, sent as a response header. web/index.html carries
// the same text in its meta tag for copies of the page served elsewhere: keep the two equal.
inline constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
    "base-uri 'none'; form-action 'none'";

// Requests one HTTP connection may make: the answer to the last one closes it.
inline constexpr unsigned requestsPerConnection = 100;

// An http or https origin in the form a browser sends it: "scheme://host[:port]", scheme and host
// in lowercase, the scheme's default port left out. Nothing for anything else ("null", a path,
// user information, another scheme, a bad port).
std::optional<std::string> canonicalOrigin(std::string_view origin);

// The origin of a page that a browser loaded from the relay over `scheme` ("http" or "https")
// addressing it as `host` (the Host header); nothing when the Host header is no host[:port].
std::optional<std::string> ownOrigin(std::string_view scheme, std::string_view host);

// Whether a browser page from `origin` (the Origin header, nothing when the request has none) may
// open a controller WebSocket: the relay's own page and the `allowed` origins (canonical) may. A
// request without Origin comes from no browser (browsers send it on every WebSocket), so no web
// site can make it on a visitor's behalf: it may.
bool originAllowed(std::optional<std::string_view> origin, std::string_view own,
                   const std::vector<std::string>& allowed);

// The scheme the browser used to reach the relay: the connection's own, unless the connection
// comes from a trusted reverse proxy, which may say "http" or "https" in X-Forwarded-Proto (its
// first value) or else in the first element of Forwarded (proto=). Other values are ignored.
std::string requestScheme(bool tls, bool fromTrustedProxy, std::string_view forwardedProto,
                          std::string_view forwarded);

}  // namespace rh::server
