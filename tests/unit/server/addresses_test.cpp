/*
 * Checks how the server reduces a client address to a key for its source, matches addresses
 * against networks, and escapes text for its log. Addresses and networks are parsed from text
 * first, and an IPv4 address written in IPv6 form is treated as plain IPv4 throughout.
 */
#include "server/addresses.h"

#include <gtest/gtest.h>

#include "server/log_text.h"

namespace rh::server {
namespace {

TEST(SourceKey, IPv4AsIsAndIPv6ByItsPrefix) {
    EXPECT_EQ(sourceKey("198.51.100.7"), "198.51.100.7");
    EXPECT_EQ(sourceKey("::ffff:198.51.100.7"), "198.51.100.7");
    EXPECT_EQ(sourceKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(sourceKey("2001:db8:1:2::9"), sourceKey("2001:db8:1:2:ffff::1"));
    EXPECT_NE(sourceKey("2001:db8:1:2::9"), sourceKey("2001:db8:1:3::9"));
    // A /56 keeps only the upper byte of the fourth group, so 02ff becomes 0200. Text that is no
    // address is its own key.
    EXPECT_EQ(sourceKey("2001:db8:1:2ff::9", 56), "2001:db8:1:200::/56");
    EXPECT_EQ(sourceKey("2001:db8:1:2ff::9", 56), sourceKey("2001:db8:1:200::1", 56));
    EXPECT_EQ(sourceKey("not an address"), "not an address");
    EXPECT_TRUE(isLoopback("127.0.0.1"));
    EXPECT_TRUE(isLoopback("127.8.0.1"));
    EXPECT_TRUE(isLoopback("::1"));
    EXPECT_TRUE(isLoopback("::ffff:127.0.0.1"));
    EXPECT_FALSE(isLoopback("10.0.0.1"));
    EXPECT_FALSE(isLoopback("::"));
    EXPECT_FALSE(isLoopback("localhost"));
}

TEST(Cidr, ParsesAndContains) {
    struct Case {
        const char* cidr;
        const char* address;
        bool contains;
    } cases[] = {
        {"127.0.0.0/8", "127.1.2.3", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.3/16", "10.1.200.1", true},  // host bits of the network are ignored
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"192.0.2.0/24", "::ffff:192.0.2.5", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"fd00::/7", "fd12::1", true},
    };
    for (const auto& c : cases) {
        const auto cidr = Cidr::parse(c.cidr);
        const auto address = IpAddress::parse(c.address);
        ASSERT_TRUE(cidr) << c.cidr;
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(cidr->contains(*address), c.contains) << c.cidr << " " << c.address;
    }
    // The text form shows the network with its host bits cleared, not the text that was parsed.
    EXPECT_EQ(Cidr::parse("10.1.2.3/16")->text(), "10.1.0.0/16");
    // Among these are lengths above 32 and 128, a bracketed address, a host name and an IPv4
    // address of three parts.
    for (const char* bad : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x",
                            "example.org/8", "[::1]/128", "10.0.0/8"}) {
        EXPECT_FALSE(Cidr::parse(bad)) << bad;
    }
}

// Invalid UTF-8 is escaped byte by byte, while valid printable characters stay. A backslash is
// doubled, so text that merely looks like an escape cannot be mistaken for one. The explicit
// length of 5 keeps the NUL in its string.
TEST(LogText, KeepsPrintableTextAndEscapesTheRest) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text: GET /?device=1234567890", "plain text: GET /?device=1234567890"},
        {"forged\nhost 1 from 1.2.3.4: registered", "forged\\x0ahost 1 from 1.2.3.4: registered"},
        {"cr\r tab\t esc\x1b[31m del\x7f", "cr\\x0d tab\\x09 esc\\x1b[31m del\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"back\\slash", "back\\\\slash"},
        {"名字 ümlaut", "名字 ümlaut"},
        {"\xc3", "\\xc3"},                          // truncated
        {"\xc0\xaf", "\\xc0\\xaf"},                 // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // surrogate
        {"\xc2\x85", "\\xc2\\x85"},                 // NEL, a C1 control
        {"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},  // line separator
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(logText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace rh::server
