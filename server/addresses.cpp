/*
 * Turns address text into a form that can be compared byte by byte, and builds network matching
 * and counting keys on it. Parsing folds IPv4-mapped IPv6 into plain IPv4, so both spellings are
 * equal everywhere below. Networks are stored with their host bits cleared, which is what lets a
 * match be a plain comparison.
 */
#include "server/addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace rh::server {
namespace {

void clearHostBits(std::array<std::uint8_t, 16>& bytes, int bits, int width) {
    for (int bit = bits; bit < width; ++bit) bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string copy(text);
    IpAddress address;
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        std::memcpy(address.bytes.data(), &v4, 4);
        return address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(address.bytes.data(), &v6.s6_addr[12], 4);
        return address;
    }
    address.v6 = true;
    std::memcpy(address.bytes.data(), v6.s6_addr, 16);
    return address;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer)) return {};
    return buffer;
}

bool IpAddress::loopback() const {
    if (!v6) return bytes[0] == 127;
    return std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
           bytes[15] == 1;
}

std::optional<Cidr> Cidr::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    const auto address = IpAddress::parse(text.substr(0, slash));
    if (!address) return std::nullopt;
    const int width = address->v6 ? 128 : 32;
    int bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // The end check refuses trailing text such as "24x", which from_chars alone would read as
        // 24.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
            bits > width) {
            return std::nullopt;
        }
    }
    Cidr cidr{*address, bits};
    clearHostBits(cidr.network.bytes, bits, width);
    return cidr;
}

bool Cidr::contains(const IpAddress& address) const {
    if (address.v6 != network.v6) return false;
    auto masked = address.bytes;
    clearHostBits(masked, bits, network.v6 ? 128 : 32);
    return masked == network.bytes;
}

std::string Cidr::text() const {
    return network.text() + "/" + std::to_string(bits);
}

std::string sourceKey(const std::string& address, int v6PrefixBits) {
    const auto parsed = IpAddress::parse(address);
    if (!parsed) return address;
    if (!parsed->v6) return parsed->text();
    // The clamp keeps a negative prefix from indexing before the array.
    Cidr prefix{*parsed, std::clamp(v6PrefixBits, 0, 128)};
    clearHostBits(prefix.network.bytes, prefix.bits, 128);
    return prefix.text();
}

bool isLoopback(const std::string& address) {
    const auto parsed = IpAddress::parse(address);
    return parsed && parsed->loopback();
}

}  // namespace rh::server
