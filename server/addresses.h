#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rh::server {

// An IP address as the relay compares it: IPv4 (also when it came mapped into IPv6) or IPv6.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    bool operator==(const IpAddress&) const = default;

    // An address literal without brackets or zone; nothing for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    std::string text() const;
    bool loopback() const;
};

// A network: ADDRESS/BITS, or a plain address for a network of one.
struct Cidr {
    IpAddress network;  // host bits cleared
    int bits = 0;

    static std::optional<Cidr> parse(std::string_view text);
    bool contains(const IpAddress& address) const;
    std::string text() const;
};

// The key under which a peer's connections, registrations and proofs are counted: an IPv4 address
// as is (also when mapped into IPv6), an IPv6 address by its prefix of `v6PrefixBits` bits, which
// one subscriber usually holds whole ("2001:db8:1:200::/56"). Text that is no address literal is
// its own key.
std::string sourceKey(const std::string& address, int v6PrefixBits = 64);

// Whether an address literal is a loopback address.
bool isLoopback(const std::string& address);

}  // namespace rh::server
