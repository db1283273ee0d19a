/*
 * Turns length-prefixed H.264 into a plain byte stream and has ffmpeg judge it. annexB walks a
 * decoder configuration record and the access units, checks the length fields against the bytes
 * that are left and hands the NAL units to appendStartCode. decodeWithFfmpeg passes such a stream
 * to a child process through files in the given directory, then reads the error text and the
 * frames back from there. fromBase64 stands apart and only decodes text.
 */
#include "tests/support/h264_stream.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/processes.h"

namespace rh::test {
namespace {

// A file that cannot be opened reads as an empty string, so output that ffmpeg never created looks
// the same as empty output.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void appendStartCode(Bytes& stream, const std::uint8_t* nal, std::size_t length) {
    // Sized first and copied in: GCC 12 at -O3 reports vector::insert at the end of an empty
    // vector as an overflow (a false positive).
    static constexpr std::uint8_t startCode[] = {0x00, 0x00, 0x00, 0x01};
    const std::size_t at = stream.size();
    stream.resize(at + sizeof startCode + length);
    std::memcpy(stream.data() + at, startCode, sizeof startCode);
    if (length != 0) std::memcpy(stream.data() + at + sizeof startCode, nal, length);
}

}  // namespace

// The buffer has room for three bytes per four characters, padding included, and is cut at the
// end. "TWE=" decodes to 3 bytes, has one "=" and so yields 2.
Bytes fromBase64(const std::string& text) {
    Bytes out(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0 || text.size() % 4 != 0) throw std::runtime_error("bad Base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

Bytes annexB(const Bytes& record, const std::vector<Bytes>& accessUnits) {
    Bytes stream;
    if (record.size() < 8 || (record[5] & 0x1F) != 1) throw std::runtime_error("expected one SPS");
    // Lengths are big-endian. With an SPS of 10 bytes starting at 8, the PPS count is at 18, its
    // length at 19 and 20, and its data starts at 21.
    const std::size_t spsLength = (std::size_t{record[6]} << 8) | record[7];
    const std::size_t pps = 8 + spsLength;
    if (record.size() < pps + 3 || record[pps] != 1) throw std::runtime_error("expected one PPS");
    const std::size_t ppsLength = (std::size_t{record[pps + 1]} << 8) | record[pps + 2];
    if (record.size() < pps + 3 + ppsLength) throw std::runtime_error("short record");
    appendStartCode(stream, &record[8], spsLength);
    appendStartCode(stream, &record[pps + 3], ppsLength);
    for (const Bytes& unit : accessUnits) {
        for (std::size_t offset = 0; offset < unit.size();) {
            if (unit.size() - offset < 4) throw std::runtime_error("short length field");
            const std::size_t length = (std::size_t{unit[offset]} << 24) |
                                       (std::size_t{unit[offset + 1]} << 16) |
                                       (std::size_t{unit[offset + 2]} << 8) | unit[offset + 3];
            // Compared with what is left after the 4-byte field, which the check above guarantees,
            // so the subtraction cannot wrap.
            if (length > unit.size() - offset - 4) throw std::runtime_error("short NAL unit");
            appendStartCode(stream, &unit[offset + 4], length);
            offset += 4 + length;
        }
    }
    return stream;
}

FfmpegDecode decodeWithFfmpeg(const Bytes& stream, const std::filesystem::path& directory, double seconds,
                              const std::string& pixelFormat) {
    const auto input = directory / "stream.h264";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    // Any decoder complaint ends ffmpeg with an error and lands in the error file.
    const auto output = directory / "frames.raw";
    const auto errors = directory / "errors.txt";
    // The paths travel as positional parameters, so the shell does not interpret characters in
    // them. exec puts ffmpeg in the shell's place, which makes the exit status and any signal its
    // own.
    ChildProcess ffmpeg({"/bin/sh", "-c",
                         "exec ffmpeg -nostdin -v error -xerror -err_detect explode -f h264 -i \"$1\" "
                         "-f rawvideo -pix_fmt \"$4\" \"$2\" 2>\"$3\"",
                         "ffmpeg", input.string(), output.string(), errors.string(), pixelFormat},
                        {});
    FfmpegDecode result;
    // After a timeout the status is empty and the two files are read as far as they were written;
    // the child is ended when it goes out of scope.
    result.status = ffmpeg.wait(seconds);
    result.errors = contents(errors);
    result.frames = contents(output);
    return result;
}

}  // namespace rh::test
