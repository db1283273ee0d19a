#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rh::test {

// Independent checks of H.264 output: the length-prefixed access units and their decoder
// configuration record turned into the byte stream a plain decoder reads, and Debian's ffmpeg
// decoding it.

using Bytes = std::vector<std::uint8_t>;

// Standard Base64 with "=" padding; throws std::runtime_error for malformed text.
Bytes fromBase64(const std::string& text);

// The Annex B byte stream: the record's one SPS and one PPS, then every access unit's NAL units,
// each behind a start code instead of its 4-byte length. Throws std::runtime_error for a record
// or an access unit that cannot be read that way.
Bytes annexB(const Bytes& record, const std::vector<Bytes>& accessUnits);

struct FfmpegDecode {
    std::optional<int> status;  // ffmpeg's exit status; nothing when it did not finish in time
    std::string errors;         // everything it wrote to stderr
    std::string frames;         // the decoded frames, raw BGRA (or the format asked for) one after the other
};

// Decodes an Annex B stream with ffmpeg, which stops with an error at the first decoder
// complaint. The files go to `directory`; waits at most `seconds`.
// `pixelFormat`: ffmpeg's name of the raw output's format.
FfmpegDecode decodeWithFfmpeg(const Bytes& stream, const std::filesystem::path& directory,
                              double seconds = 120, const std::string& pixelFormat = "bgra");

}  // namespace rh::test
