#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Small pieces the stream benchmarks share: percentiles of their samples and the bytes of the
// protocol they speak as the relay.
namespace rh::bench {

// The value at `fraction` (0 to 1) of `values`, interpolated between the two nearest; NaN for none.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const double position = fraction * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    const auto above = std::min(values.size() - 1, below + 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

// Lowercase hex of `size` bytes.
inline std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0xf]);
    }
    return text;
}

// The 8-byte big-endian number a packet starts with (its sequence number).
inline std::uint64_t bigEndian64(const std::string& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

}  // namespace rh::bench
