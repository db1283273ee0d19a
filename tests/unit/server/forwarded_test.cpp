/*
 * Checks how forwardedClient picks the client's address from the Forwarded and X-Forwarded-For
 * lines of a request that came through proxies. A single table holds the header lines, the
 * expected address and the expected error, and one loop runs each row against the same trusted
 * networks. The rows fix the reading order: hops are taken from the right, trusted ones are passed
 * over, and the first untrusted one is the client. Whatever stands left of that hop can be forged,
 * so even malformed text there must not cause an error.
 */
#include "server/forwarded.h"

#include <gtest/gtest.h>

namespace rh::server {
namespace {

TEST(ForwardedClient, TakesTheRightmostUntrustedHop) {
    // The literals must parse, since an empty optional is dereferenced here without a check. The
    // IPv6 network is a /48, so 2001:db8:ffff::1 counts as a proxy while 2001:db8::7 is still a
    // possible client.
    const std::vector<Cidr> trusted = {*Cidr::parse("127.0.0.0/8"), *Cidr::parse("10.0.0.0/8"),
                                       *Cidr::parse("2001:db8:ffff::/48")};
    using Lines = std::vector<std::string_view>;
    struct Case {
        const char* name;
        // Each element is one field line. An empty list means the header is absent and gives no
        // error, while a list holding one empty string is a header that names no client and does.
        Lines forwarded;
        Lines xForwardedFor;
        const char* client;  // nullptr: none
        const char* error;   // a part of the error, or "" for none
    } cases[] = {
        {"neither header", {}, {}, nullptr, ""},
        {"one hop", {}, {"203.0.113.9"}, "203.0.113.9", ""},
        {"what the client wrote is left of the hop our proxy added",
         {},
         {"198.51.100.1, 203.0.113.9"},
         "203.0.113.9",
         ""},
        {"trusted hops on the right are skipped", {}, {"203.0.113.9, 10.1.2.3,127.0.0.1"}, "203.0.113.9", ""},
        {"several field lines are one list",
         {},
         {"198.51.100.1", "203.0.113.9, 10.0.0.1"},
         "203.0.113.9",
         ""},
        {"every hop trusted: the first", {}, {"10.0.0.7, 127.0.0.1"}, "10.0.0.7", ""},
        {"ports and brackets", {}, {"[2001:db8::7]:4711"}, "2001:db8::7", ""},
        {"an IPv4 address with its port", {}, {"203.0.113.9:51000"}, "203.0.113.9", ""},
        {"a bare IPv6 address", {}, {"2001:db8::7"}, "2001:db8::7", ""},
        {"a mapped address counts as IPv4", {}, {"::ffff:203.0.113.9"}, "203.0.113.9", ""},
        {"garbage the client wrote is never read", {}, {"<script>, 203.0.113.9"}, "203.0.113.9", ""},
        {"empty entries are skipped", {}, {" , 203.0.113.9,"}, "203.0.113.9", ""},
        {"garbage where the client should be",
         {},
         {"203.0.113.9, nonsense, 127.0.0.1"},
         nullptr,
         "X-Forwarded-For holds the malformed entry \"nonsense\""},
        {"a host name", {}, {"example.org"}, nullptr, "malformed entry"},
        {"a bad port", {}, {"203.0.113.9:99999"}, nullptr, "malformed entry"},
        {"brackets around IPv4", {}, {"[203.0.113.9]"}, nullptr, "malformed entry"},
        {"an empty header", {}, {""}, nullptr, "X-Forwarded-For names no client"},

        {"Forwarded", {"for=203.0.113.9;proto=https"}, {}, "203.0.113.9", ""},
        {"Forwarded wins over X-Forwarded-For", {"for=203.0.113.9"}, {"198.51.100.1"}, "203.0.113.9", ""},
        {"quoted IPv6 with a port", {R"(for="[2001:db8:cafe::17]:4711")"}, {}, "2001:db8:cafe::17", ""},
        {"a quoted address with its port", {R"(For="203.0.113.9:4711";by=10.0.0.1)"}, {}, "203.0.113.9", ""},
        {"a trusted IPv6 proxy is skipped",
         {R"(for=203.0.113.9, for="[2001:db8:ffff::1]")"},
         {},
         "203.0.113.9",
         ""},
        {"elements across field lines",
         {"for=198.51.100.1", "for=203.0.113.9;proto=https, for=10.0.0.2"},
         {},
         "203.0.113.9",
         ""},
        {"elements without for are no hop", {"for=203.0.113.9, proto=https"}, {}, "203.0.113.9", ""},
        {"a quoted comma stays in its element", {R"(for=203.0.113.9;host="a,b")"}, {}, "203.0.113.9", ""},
        {"a malformed element left of the client is not read",
         {"for==;;x, for=203.0.113.9"},
         {},
         "203.0.113.9",
         ""},
        {"unknown", {"for=unknown, for=10.0.0.1"}, {}, nullptr, "Forwarded names no client but \"unknown\""},
        {"an obfuscated name", {"for=_hidden"}, {}, nullptr, "names no client"},
        {"an obfuscated port", {R"(for="203.0.113.9:_p1")"}, {}, "203.0.113.9", ""},
        {"two for in one element", {"for=203.0.113.9;for=198.51.100.1"}, {}, nullptr, "malformed entry"},
        {"an unquoted IPv6 address", {"for=[2001:db8::1"}, {}, nullptr, "malformed entry"},
        {"a pair without a value", {"for"}, {}, nullptr, "malformed entry"},
        {"a quoted string without its end",
         {R"(for="203.0.113.9)"},
         {},
         nullptr,
         "Forwarded has a quoted string without its end"},
        {"no for at all", {"proto=https"}, {}, nullptr, "Forwarded names no client"},
    };
    for (const auto& c : cases) {
        const auto result = forwardedClient({c.forwarded, c.xForwardedFor}, trusted);
        if (c.client) {
            // A fatal check, because the next line dereferences the address; a failure here also
            // ends the remaining rows.
            ASSERT_TRUE(result.address) << c.name << ": " << result.error;
            // Compares parsed addresses, not text, so the spelling of the expected value does not
            // matter.
            EXPECT_EQ(*result.address, *IpAddress::parse(c.client)) << c.name;
        } else {
            // The streamed message is evaluated only when the check fails, that is, when there is
            // an address to dereference.
            EXPECT_FALSE(result.address) << c.name << ": " << result.address->text();
        }
        if (*c.error) {
            // An empty text is found in every string, so rows that expect no error need the exact
            // comparison in the other branch.
            EXPECT_NE(result.error.find(c.error), std::string::npos) << c.name << ": " << result.error;
        } else {
            EXPECT_EQ(result.error, "") << c.name;
        }
    }
}

}  // namespace
}  // namespace rh::server
