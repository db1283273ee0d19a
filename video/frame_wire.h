#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "video/video_configuration.h"

namespace rh {

// Every binary message the host sends is at most this long, header included.
inline constexpr std::size_t maximumBinaryMessage = wire::maximumBinaryMessage;
// Sequence numbers run from 1 to 2^53 - 1, the largest integer a JSON reader keeps exactly.
inline constexpr std::uint64_t maximumSequence = wire::maximumSequence;

// Standard Base64 with padding and no line breaks, as decoder descriptions and access units
// travel in JSON.
std::string base64(std::span<const std::uint8_t> data);

// Image packets and the sequence numbers that come back in "frame-ack". Stateless.
namespace FrameWire {

inline constexpr std::size_t headerSize = wire::imageHeaderSize;
inline constexpr std::size_t maximumPicture = maximumBinaryMessage - headerSize;

// The sequence number in a decoded JSON value (null pointer when the member is absent): a JSON
// number, never a boolean or a string, that is an integer from 1 to 2^53 - 1 (7.0 counts as 7).
std::optional<std::uint64_t> sequence(const nlohmann::json* value);

// The sequence number as 8 big-endian bytes followed by the JPEG file. Nothing when the data is
// not 4 to 524280 bytes that start with FF D8 and end with FF D9.
std::optional<std::vector<std::uint8_t>> packet(std::span<const std::uint8_t> jpeg, std::uint64_t sequence);

// The same packet built where it will be sent from: `buffer` holds `headerSize` free bytes, then
// the JPEG file; the header is written into them and the buffer, unchanged otherwise, is the packet.
// Nothing when the file is refused as packet() refuses it, or the room is not `headerSize`.
std::optional<std::string> packetInPlace(std::string buffer, std::size_t headroom, std::uint64_t sequence);

}  // namespace FrameWire

// Video packets, the access unit check and the "video-config" message. Stateless.
namespace VideoWire {

inline constexpr std::size_t headerSize = wire::videoHeaderSize;
inline constexpr std::size_t maximumAccessUnit = maximumBinaryMessage - headerSize;

// True when the access unit is 1 to 524279 bytes of NAL units, each with a 4-byte big-endian
// length, a clear forbidden bit and a type from 1 to 12, and it holds an IDR slice exactly when
// `keyFrame` is set.
bool validAVCC(std::span<const std::uint8_t> accessUnit, bool keyFrame);

// The sequence number as 8 big-endian bytes, one byte 1 or 0 for the key frame flag, then the
// access unit. Nothing when validAVCC refuses the access unit.
std::optional<std::vector<std::uint8_t>> packet(std::span<const std::uint8_t> accessUnit,
                                                std::uint64_t sequence, bool keyFrame);

// The same packet built where it will be sent from: `buffer` holds `headerSize` free bytes, then
// the access unit; the header is written into them and the buffer, unchanged otherwise, is the
// packet. Nothing when validAVCC refuses the unit, or the room is not `headerSize`.
std::optional<std::string> packetInPlace(std::string buffer, std::size_t headroom, std::uint64_t sequence,
                                         bool keyFrame);

// The "video-config" message announcing `configuration` to the pairing `offer`; the record
// travels as standard Base64 with padding.
nlohmann::json configMessage(const VideoConfiguration& configuration, const std::string& offer);

}  // namespace VideoWire
}  // namespace rh
