/*
 * Checks that a URL parser splits text into components without decoding or repairing it, and gives
 * no result for malformed text. One table lists the exact parts of accepted URLs, the other lists
 * texts that must be refused outright. The parser checks form only: which scheme, host or path is
 * permitted is decided by its callers.
 */
#include <gtest/gtest.h>

#include "identity/security_tools.h"

namespace rh {
namespace {

using std::nullopt;
using Str = std::optional<std::string>;

struct UrlCase {
    const char* text;
    std::string scheme;
    Str user;
    Str password;
    Str host;
    std::optional<std::int64_t> port;
    std::string path;
    Str query;
    Str fragment;
};

TEST(ParseUrl, SplitsWellFormedURLsIntoComponents) {
    const UrlCase cases[] = {
        {"ws://127.0.0.1:18785/browser/v2/socket", "ws", nullopt, nullopt, "127.0.0.1", 18785,
         "/browser/v2/socket", nullopt, nullopt},
        {"wss://relay.example.com/browser/v2/socket", "wss", nullopt, nullopt, "relay.example.com", nullopt,
         "/browser/v2/socket", nullopt, nullopt},
        {"http://u:p@h:8/a/b?x=1&y=/?#frag/?", "http", "u", "p", "h", 8, "/a/b", "x=1&y=/?", "frag/?"},
        {"ws://user@h/", "ws", "user", nullopt, "h", nullopt, "/", nullopt, nullopt},
        {"ws://:@h/", "ws", "", "", "h", nullopt, "/", nullopt, nullopt},
        // Empty query, fragment and port: the first two are present, an empty port is none.
        {"ws://h:/p?#", "ws", nullopt, nullopt, "h", nullopt, "/p", "", ""},
        {"ws://h", "ws", nullopt, nullopt, "h", nullopt, "", nullopt, nullopt},
        {"ws://[::1]:9/p", "ws", nullopt, nullopt, "::1", 9, "/p", nullopt, nullopt},
        {"ws://h:0018785/p", "ws", nullopt, nullopt, "h", 18785, "/p", nullopt, nullopt},
        // Percent escapes are accepted as written, never decoded.
        {"ws://h%41/a%2Fb?q=%20", "ws", nullopt, nullopt, "h%41", nullopt, "/a%2Fb", "q=%20", nullopt},
        {"mailto:someone@example.com", "mailto", nullopt, nullopt, nullopt, nullopt, "someone@example.com",
         nullopt, nullopt},
        {"ws:///p", "ws", nullopt, nullopt, "", nullopt, "/p", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        auto parts = parseUrl(c.text);
        // Ends the test before the empty result would be dereferenced.
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->scheme, c.scheme) << c.text;
        EXPECT_EQ(parts->user, c.user) << c.text;
        EXPECT_EQ(parts->password, c.password) << c.text;
        EXPECT_EQ(parts->host, c.host) << c.text;
        EXPECT_EQ(parts->port, c.port) << c.text;
        EXPECT_EQ(parts->path, c.path) << c.text;
        EXPECT_EQ(parts->query, c.query) << c.text;
        EXPECT_EQ(parts->fragment, c.fragment) << c.text;
    }
}

TEST(ParseUrl, RefusesMalformedText) {
    // The long port has 23 digits, too many for 64 bits, so overflow must count as malformed
    // instead of wrapping.
    const char* const refused[] = {
        "",
        "no scheme",
        "//h/p",
        "/relative/path",
        "1ws://h/p",
        "w s://h/p",
        ":/h/p",
        "ws://h /p",
        " ws://h/p",
        "ws://h/p ",
        "ws://h/p\t",
        "ws://h/p\r\n",
        "ws://h/\x01",
        "ws://h/\x7f",
        "ws://h/caf\xc3\xa9",
        "ws://h/a%2",
        "ws://h/a%zz",
        "ws://h/a%",
        "ws://h:port/p",
        "ws://h:12:34/p",
        "ws://h:-1/p",
        "ws://h:99999999999999999999999/p",
        "ws://a@b@h/p",
        "ws://h/p#a#b",
        "ws://[::1/p",
        "ws://[::1]x/p",
        "ws://[not-ip]/p",
        "ws://[127.0.0.1]/p",
        "ws://h<1>/p",
        "ws://h/p\"q",
        "ws://h/p\\q",
        "ws://h/{p}",
        "ws://h/p|q",
    };
    // The quotes make leading and trailing blanks visible in a failure message.
    for (const char* text : refused) EXPECT_FALSE(parseUrl(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace rh
