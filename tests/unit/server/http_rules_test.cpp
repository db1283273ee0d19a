// The HTTP edge's rules: origins as browsers send them, the relay's own origin from the Host
// header, which controller WebSockets may open, and the scheme a reverse proxy reports.
#include "server/http_rules.h"

#include <gtest/gtest.h>

namespace rh::server {
namespace {

// Pins the one spelling in which origins are compared: scheme and host in lower case, and the port
// dropped when it is the scheme's default. Port 443 therefore disappears after https but stays
// after http. Text with a path, even a lone slash, with user information or with a port outside 1
// to 65535 has no canonical form.
TEST(HttpRules, CanonicalOrigins) {
    struct Case {
        const char* origin;
        std::optional<std::string> canonical;
    };
    const Case cases[] = {
        {"https://relay.example.org", "https://relay.example.org"},
        {"HTTPS://Relay.Example.ORG", "https://relay.example.org"},
        {"https://relay.example.org:443", "https://relay.example.org"},
        {"http://relay.example.org:80", "http://relay.example.org"},
        {"http://relay.example.org:443", "http://relay.example.org:443"},
        {"https://relay.example.org:8443", "https://relay.example.org:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[::1]", "http://[::1]"},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"relay.example.org", std::nullopt},
        {"ftp://relay.example.org", std::nullopt},
        {"https://relay.example.org/", std::nullopt},
        {"https://user@relay.example.org", std::nullopt},
        {"https://relay.example.org:", std::nullopt},
        {"https://relay.example.org:0", std::nullopt},
        {"https://relay.example.org:65536", std::nullopt},
        {"https://relay.example.org:+443", std::nullopt},
        {"https://relay.example.org:443:443", std::nullopt},
        {"https://", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[nonsense]:80", std::nullopt},
        {"https://relay\texample.org", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, which would otherwise show only the two compared
        // values.
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(canonicalOrigin(c.origin), c.canonical);
    }
}

// The scheme is passed in separately because a Host header carries only a name and perhaps a port.
// The result has the same form as a canonical origin, so the two can be compared as strings.
TEST(HttpRules, OwnOriginFromTheHostHeader) {
    EXPECT_EQ(ownOrigin("https", "Relay.Example.org"), "https://relay.example.org");
    EXPECT_EQ(ownOrigin("https", "relay.example.org:443"), "https://relay.example.org");
    EXPECT_EQ(ownOrigin("http", "127.0.0.1:8080"), "http://127.0.0.1:8080");
    // Port 80 is the default for http and is dropped, while the brackets around the IPv6 address
    // stay.
    EXPECT_EQ(ownOrigin("http", "[::1]:80"), "http://[::1]");
    EXPECT_EQ(ownOrigin("http", ""), std::nullopt);
    EXPECT_EQ(ownOrigin("http", "evil.example/x"), std::nullopt);
}

TEST(HttpRules, WhichPagesMayOpenAControllerWebSocket) {
    const std::vector<std::string> allowed{"https://relay.example.org"};
    struct Case {
        // An absent header and an empty one differ: the first is accepted, the second refused,
        // even where the relay's own origin is empty too.
        std::optional<std::string_view> origin;
        const char* own;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, "http://127.0.0.1:8080", true},  // no browser
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"https://relay.example.org:443", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8081", "http://127.0.0.1:8080", false},
        {"https://127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"https://evil.example", "http://127.0.0.1:8080", false},
        {"http://relay.example.org", "http://127.0.0.1:8080", false},
        {"null", "http://127.0.0.1:8080", false},
        {"", "http://127.0.0.1:8080", false},
        {"", "", false},  // a Host header that names no host matches nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("<none>")) + " at " + c.own);
        // The third argument is the list of allowed origins; the row's field of the same name is
        // the expected answer.
        EXPECT_EQ(originAllowed(c.origin, c.own, allowed), c.allowed);
    }
}

// Without a trusted peer the connection's own TLS state decides alone. With one, a non-empty
// forwardedProto comes first, and its value "gopher" leads back to the TLS state instead of on to
// the other header.
TEST(HttpRules, TheSchemeATrustedProxyReports) {
    struct Case {
        bool tls;
        bool trusted;
        const char* forwardedProto;
        const char* forwarded;
        const char* scheme;
    };
    const Case cases[] = {
        {false, false, "https", "proto=https", "http"},  // anyone may send these headers
        {true, false, "http", "", "https"},
        {false, true, "", "", "http"},
        {false, true, "https", "", "https"},
        {false, true, "HTTPS, http", "", "https"},
        {false, true, "", "for=192.0.2.1;proto=https;host=relay.example.org", "https"},
        {false, true, "", "for=192.0.2.1; Proto=\"https\", for=10.0.0.1;proto=http", "https"},
        {false, true, "", "for=192.0.2.1, proto=https", "http"},  // not the browser's element
        {false, true, "gopher", "proto=https", "http"},
        {true, true, "", "proto=ws", "https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.forwardedProto) + " | " + c.forwarded);
        EXPECT_EQ(requestScheme(c.tls, c.trusted, c.forwardedProto, c.forwarded), c.scheme);
    }
}

}  // namespace
}  // namespace rh::server
