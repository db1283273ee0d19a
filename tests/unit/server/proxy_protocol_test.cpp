/*
 * Feeds ProxyProtocol::parse the opening bytes of a connection, as the text form (v1) and the
 * binary form (v2) of the PROXY header, and checks which of three states results. Complete comes
 * with the header's length and perhaps a source address, incomplete means that more bytes are
 * needed, and invalid comes with a reason. Small helpers assemble the binary headers, so that a
 * row can vary the command, the family or the address block by itself.
 */
#include "server/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace rh::server {
namespace {

using Status = ProxyProtocol::Header::Status;

// The explicit length is needed because the signature contains a null byte; without it the string
// would end after the first four characters.
const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version/command, family/transport, then the address block as given.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    std::string header = signature;
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The block's length goes in as two bytes, high byte first: 216 becomes 0x00 0xd8. It counts
    // only what follows the 16 fixed bytes.
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xff);
    return header + block;
}

// Takes ints so that values above 127 can be written in braces; where char is signed, a list of
// char would reject them as narrowing. Null bytes are kept, since each value is appended as a
// single character.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) text += static_cast<char>(value);
    return text;
}

const std::string inetBlock = bytes({203, 0, 113, 9, 127, 0, 0, 1, 0xc8, 0x10, 0x1e, 0x6c});
// Two addresses of 16 bytes and two ports of 2 make 36 bytes, so the whole header is 16 + 36 = 52
// long.
const std::string inet6Block =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  // source
           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // destination
           0x12, 0x34, 0x1e, 0x6c});

TEST(ProxyHeader, ReadsV1AndV2) {
    // Appended to some headers to show that the bytes after them are not counted in the length.
    const std::string http = "GET / HTTP/1.1\r\n";
    struct Case {
        std::string name;
        // Inside the struct this hides the helper function of the same name; the rows below are
        // outside it and still call the function.
        std::string bytes;
        Status status;
        // For v1 it includes the closing CR LF, for v2 the 16 fixed bytes and the whole block.
        // Extra data after the addresses counts too: 16 + 12 + 4 = 32.
        std::size_t length;  // complete only
        const char* source;  // complete: nullptr when the proxy's own address counts
        const char* error;   // invalid: a part of the reason
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.9 127.0.0.1 51216 8780\r\n" + http, Status::complete, 45,
         "203.0.113.9", ""},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 51216 8780\r\n", Status::complete, 39, "2001:db8::7", ""},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::complete, 15, nullptr, ""},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f...f:ffff 1.2.3.4 65535 65535\r\n",
         Status::complete, 51, nullptr, ""},
        {"v1 longest",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
         "65535 65535\r\n",
         Status::complete, 104, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
        {"v1 without its end yet", "PROXY TCP4 203.0.113.9 127.0.0.1 51216 8780\r", Status::incomplete, 0,
         nullptr, ""},
        {"v1 only begun", "PROX", Status::incomplete, 0, nullptr, ""},
        {"nothing yet", "", Status::incomplete, 0, nullptr, ""},
        {"v1 too long", "PROXY TCP4 " + std::string(100, '1'), Status::invalid, 0, nullptr,
         "longer than 107"},
        {"v1 with a stray line feed", "PROXY TCP4 203.0.113.9\n127.0.0.1 1 2\r\n", Status::invalid, 0,
         nullptr, "stray line break"},
        {"v1 IPv6 in TCP4", "PROXY TCP4 2001:db8::7 ::1 1 2\r\n", Status::invalid, 0, nullptr,
         "addresses are not TCP4"},
        {"v1 a name for an address", "PROXY TCP4 example.org 127.0.0.1 1 2\r\n", Status::invalid, 0, nullptr,
         "addresses are not TCP4"},
        {"v1 bad port", "PROXY TCP4 203.0.113.9 127.0.0.1 65536 2\r\n", Status::invalid, 0, nullptr,
         "bad port"},
        {"v1 port with a leading zero", "PROXY TCP4 203.0.113.9 127.0.0.1 080 2\r\n", Status::invalid, 0,
         nullptr, "bad port"},
        {"v1 fields missing", "PROXY TCP4 203.0.113.9 127.0.0.1 1\r\n", Status::invalid, 0, nullptr,
         "six fields"},
        {"v1 double space", "PROXY TCP4  203.0.113.9 127.0.0.1 1 2\r\n", Status::invalid, 0, nullptr,
         "six fields"},
        {"v1 unknown protocol", "PROXY UDP4 203.0.113.9 127.0.0.1 1 2\r\n", Status::invalid, 0, nullptr,
         "unknown protocol UDP4"},
        {"no header: plain HTTP", http, Status::invalid, 0, nullptr, "no PROXY header"},
        {"no header: TLS", bytes({0x16, 0x03, 0x01, 0x02, 0x00}), Status::invalid, 0, nullptr,
         "no PROXY header"},
        {"proxy in lowercase", "proxy TCP4 203.0.113.9 127.0.0.1 1 2\r\n", Status::invalid, 0, nullptr,
         "no PROXY header"},

        {"v2 INET", v2(0x21, 0x11, inetBlock) + http, Status::complete, 28, "203.0.113.9", ""},
        {"v2 INET6", v2(0x21, 0x21, inet6Block), Status::complete, 52, "2001:db8::7", ""},
        {"v2 with TLVs after the addresses", v2(0x21, 0x11, inetBlock + bytes({0x04, 0, 1, 0})),
         Status::complete, 32, "203.0.113.9", ""},
        {"v2 LOCAL", v2(0x20, 0x00, ""), Status::complete, 16, nullptr, ""},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, inetBlock), Status::complete, 28, nullptr, ""},
        {"v2 UNSPEC", v2(0x21, 0x00, ""), Status::complete, 16, nullptr, ""},
        {"v2 UNIX", v2(0x21, 0x31, std::string(216, 'u')), Status::complete, 232, nullptr, ""},
        {"v2 signature begun", signature.substr(0, 7), Status::incomplete, 0, nullptr, ""},
        {"v2 fixed part begun", signature + bytes({0x21, 0x11}), Status::incomplete, 0, nullptr, ""},
        {"v2 addresses truncated", v2(0x21, 0x11, inetBlock).substr(0, 20), Status::incomplete, 0, nullptr,
         ""},
        {"v2 version 1", v2(0x11, 0x11, inetBlock), Status::invalid, 0, nullptr, "version 1"},
        {"v2 unknown command", v2(0x22, 0x11, inetBlock), Status::invalid, 0, nullptr, "unknown command 2"},
        {"v2 unknown family", v2(0x21, 0x41, inetBlock), Status::invalid, 0, nullptr, "unknown family 4"},
        {"v2 INET block too short", v2(0x21, 0x11, inetBlock.substr(0, 8)), Status::invalid, 0, nullptr,
         "too short"},
        {"v2 INET6 block too short", v2(0x21, 0x21, inetBlock), Status::invalid, 0, nullptr, "too short"},
        {"v2 oversize", (signature + bytes({0x21, 0x11, 0x10, 0x00})), Status::invalid, 0, nullptr,
         "4112 bytes, over 536"},
        {"garbage after the signature's start", signature.substr(0, 5) + "x", Status::invalid, 0, nullptr,
         "no PROXY header"},
    };
    // Input is incomplete only while it can still become a header: "PROX" waits for more, but a
    // wrong byte after five good ones of the signature is invalid at once. Limits also apply
    // before everything has arrived. The v1 row with 111 bytes and no line end is already over
    // 107, and a v2 length field of 0x1000 announces 4096 + 16 = 4112 bytes, which is refused
    // although none of the block is there.
    for (const auto& c : cases) {
        const auto header = ProxyProtocol::parse(c.bytes);
        EXPECT_EQ(header.status, c.status) << c.name << ": " << header.error;
        if (c.status == Status::complete) {
            EXPECT_EQ(header.length, c.length) << c.name;
            if (c.source) {
                // Fatal, since the next line dereferences the source.
                ASSERT_TRUE(header.source) << c.name;
                EXPECT_EQ(*header.source, *IpAddress::parse(c.source)) << c.name;
            } else {
                // The header is valid but names no usable client, as with LOCAL, UNSPEC, UNIX and
                // UNKNOWN. LOCAL gives no source even when an address block is present.
                EXPECT_FALSE(header.source) << c.name;
            }
        }
        if (c.status == Status::invalid) {
            EXPECT_NE(header.error.find(c.error), std::string::npos) << c.name << ": " << header.error;
        } else {
            // An incomplete header is no error, so its reason must be empty just like that of a
            // complete one.
            EXPECT_EQ(header.error, "") << c.name;
        }
    }
}

}  // namespace
}  // namespace rh::server
