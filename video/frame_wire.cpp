/*
 * Builds and checks the binary packets that carry pictures and video, and reads back the sequence
 * numbers that acknowledge them. Both packet forms validate the payload before a header is
 * written: packet() copies it behind a new header, while packetInPlace() fills room already left
 * in the buffer, giving the same bytes. The functions keep no state, so numbering and order are
 * the caller's task.
 */
#include "video/frame_wire.h"

#include <openssl/evp.h>

#include <cmath>

namespace rh {

namespace {

// Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Writes exactly 8 bytes without a bounds check, so callers first make sure that the buffer has
// its headroom.
void writeBigEndian(char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (56 - 8 * i));
}

// The view borrows the buffer and must not outlive it. An offset beyond the end would wrap the
// unsigned subtraction, which is why callers compare the sizes first.
std::span<const std::uint8_t> bytesAfter(const std::string& buffer, std::size_t offset) {
    return {reinterpret_cast<const std::uint8_t*>(buffer.data()) + offset, buffer.size() - offset};
}

// The size is tested first because the marker checks index both ends. Only the markers are looked
// at; the picture is not decoded.
bool validJpeg(std::span<const std::uint8_t> jpeg) {
    return jpeg.size() >= 4 && jpeg.size() <= FrameWire::maximumPicture && jpeg[0] == 0xFF && jpeg[1] == 0xD8 &&
           jpeg[jpeg.size() - 2] == 0xFF && jpeg.back() == 0xD9;
}

}  // namespace

std::string base64(std::span<const std::uint8_t> data) {
    // EVP_EncodeBlock writes standard Base64 with padding and no line breaks, then a NUL.
    std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
    // Each started group of 3 bytes gives 4 characters: 5 bytes need 4 * 2 + 1 = 9 with the NUL.
    // The returned count leaves the NUL out, so the string does too.
    const int written = EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
}

std::optional<std::uint64_t> FrameWire::sequence(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double d = value->get<double>();
    // 2^64 is exact as a double; the later range check is what really bounds the value, this
    // one keeps the conversion to an integer defined.
    if (!(d > -1 && d < 18446744073709551616.0) || std::trunc(d) != d) return std::nullopt;
    // A fraction such as -0.5 passes the lower bound but fails the trunc test, so only whole
    // numbers get here; 0 is refused next.
    const auto number = static_cast<std::uint64_t>(d);
    if (number < 1 || number > maximumSequence) return std::nullopt;
    return number;
}

std::optional<std::vector<std::uint8_t>> FrameWire::packet(std::span<const std::uint8_t> jpeg,
                                                           std::uint64_t sequence) {
    if (!validJpeg(jpeg)) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(headerSize + jpeg.size());
    appendBigEndian(out, sequence);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

std::optional<std::string> FrameWire::packetInPlace(std::string buffer, std::size_t headroom,
                                                   std::uint64_t sequence) {
    if (headroom != headerSize || buffer.size() < headroom || !validJpeg(bytesAfter(buffer, headroom))) {
        return std::nullopt;
    }
    writeBigEndian(buffer.data(), sequence);
    return buffer;
}

// Walks the length-prefixed units and must land exactly on the end. For 00 00 00 02 65 88, 6 bytes
// are left and the length 2 fits the 2 after the prefix; 65 has type 5, an IDR slice, so the unit
// passes only with keyFrame set.
bool VideoWire::validAVCC(std::span<const std::uint8_t> accessUnit, bool keyFrame) {
    if (accessUnit.empty() || accessUnit.size() > maximumAccessUnit) return false;
    bool idr = false;
    std::size_t offset = 0;
    while (offset < accessUnit.size()) {
        const std::size_t left = accessUnit.size() - offset;
        if (left < 4) return false;
        const std::size_t length = (std::size_t{accessUnit[offset]} << 24) |
                                   (std::size_t{accessUnit[offset + 1]} << 16) |
                                   (std::size_t{accessUnit[offset + 2]} << 8) | accessUnit[offset + 3];
        // Subtracting from what is left, known to be at least 4, avoids adding to an untrusted
        // length. A zero length would leave no header byte to read.
        if (length == 0 || length > left - 4) return false;
        const std::uint8_t header = accessUnit[offset + 4];
        const int type = header & 0x1F;
        // Types 1 to 12: slices, data partitions, IDR slice, SEI, parameter sets, access unit
        // delimiter, end of sequence or stream, filler. Anything else has no place in our stream.
        if ((header & 0x80) != 0 || type < 1 || type > 12) return false;
        idr = idr || type == 5;
        offset += 4 + length;
    }
    // Wrong both ways: a key frame without an IDR slice and an IDR slice in a frame not marked as
    // one are refused.
    return idr == keyFrame;
}

std::optional<std::vector<std::uint8_t>> VideoWire::packet(std::span<const std::uint8_t> accessUnit,
                                                           std::uint64_t sequence, bool keyFrame) {
    if (!validAVCC(accessUnit, keyFrame)) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(headerSize + accessUnit.size());
    appendBigEndian(out, sequence);
    out.push_back(keyFrame ? 1 : 0);
    out.insert(out.end(), accessUnit.begin(), accessUnit.end());
    return out;
}

std::optional<std::string> VideoWire::packetInPlace(std::string buffer, std::size_t headroom,
                                                   std::uint64_t sequence, bool keyFrame) {
    // The headroom must equal the header size exactly, or spare bytes would stand between header
    // and access unit.
    if (headroom != headerSize || buffer.size() < headroom || !validAVCC(bytesAfter(buffer, headroom), keyFrame)) {
        return std::nullopt;
    }
    writeBigEndian(buffer.data(), sequence);
    // The flag follows the 8 sequence bytes, at index 8, where packet() puts it too.
    buffer[8] = keyFrame ? 1 : 0;
    return buffer;
}

nlohmann::json VideoWire::configMessage(const VideoConfiguration& configuration, const std::string& offer) {
    // The description is binary, which JSON strings cannot carry as it is, hence the Base64.
    return {
        {"type", "video-config"},         {"offer", offer},
        {"codec", configuration.codec},   {"width", configuration.width},
        {"height", configuration.height}, {"description", base64(configuration.description)},
    };
}

}  // namespace rh
