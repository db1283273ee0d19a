/*
 * Pins down the byte layout of picture packets and the JSON around them. FrameWire puts an
 * eight-byte sequence number before a JPEG and reads sequence numbers back from acknowledgements;
 * VideoWire adds a key-frame flag as a ninth byte and first checks the H.264 access unit. Each
 * packet can be built anew or in place, with the same result and the same refusals. Invalid input
 * yields an empty optional, and header and payload together may not exceed maximumBinaryMessage.
 */
#include "video/frame_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

TEST(FrameWireTest, ImagePacketIsBigEndianSequenceThenJpeg) {
    // 258 is 0x0102, so the last two header bytes are 01 and 02; a little-endian writer would put
    // 02 first.
    EXPECT_EQ(FrameWire::packet(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 258),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0xFF, 0xD8, 0xFF, 0xD9}));
    // Eight different bytes reveal any swap or lost high byte. The value lies above 2^53 - 1, a
    // bound that sequence() applies when reading and packet() does not.
    const auto packet = FrameWire::packet(Bytes{0xFF, 0xD8, 0x12, 0xFF, 0xD9}, 0x0102030405060708);
    ASSERT_TRUE(packet);
    EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 8),
              (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
}

TEST(FrameWireTest, ImagePacketRefusesWhatIsNotOneJpegWithinTheLimit) {
    const auto jpegOfSize = [](std::size_t size) {
        Bytes data(size, 0x00);
        data[0] = 0xFF;
        data[1] = 0xD8;
        data[size - 2] = 0xFF;
        data[size - 1] = 0xD9;
        return data;
    };
    // Three bytes cannot hold both markers: the last two are D8 D9, not FF D9.
    EXPECT_EQ(FrameWire::packet(Bytes{0xFF, 0xD8, 0xD9}, 1), std::nullopt);
    EXPECT_EQ(FrameWire::packet(Bytes{}, 1), std::nullopt);
    EXPECT_EQ(FrameWire::packet(Bytes{0xFF, 0xD9, 0xFF, 0xD9}, 1), std::nullopt);
    EXPECT_EQ(FrameWire::packet(Bytes{0xFF, 0xD8, 0xFF, 0xD8}, 1), std::nullopt);
    // The eight-byte header counts toward the limit: 524281 + 8 = 524289 is one too many, while
    // 524280 + 8 = 524288 just fits.
    EXPECT_EQ(FrameWire::packet(jpegOfSize(524281), 1), std::nullopt);
    const auto largest = FrameWire::packet(jpegOfSize(524280), 1);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), maximumBinaryMessage);
}

TEST(FrameWireTest, SequenceAcceptsOnlyIntegersFromOneTo2To53Minus1) {
    struct Case {
        const char* name;
        json value;
        std::optional<std::uint64_t> expected;
    };
    // What counts is the value, not how the JSON library stores it: 7.0 is 7, and 2^53 - 1 passes
    // both as a signed and as an unsigned integer. Above that bound a double no longer tells
    // neighbouring integers apart. Infinity, NaN and 1e300 have to be refused before any
    // conversion, since casting them to an integer is undefined in C++.
    const Case cases[] = {
        {"1", json(1), 1},
        {"7.0", json(7.0), 7},
        {"7.0 parsed", json::parse("7.0"), 7},
        {"2^53 - 1", json(9007199254740991), 9007199254740991},
        {"2^53 - 1 unsigned", json(std::uint64_t{9007199254740991}), 9007199254740991},
        {"true", json(true), std::nullopt},
        {"false", json(false), std::nullopt},
        {"0", json(0), std::nullopt},
        {"-0.0", json(-0.0), std::nullopt},
        {"-1", json(-1), std::nullopt},
        {"1.5", json(1.5), std::nullopt},
        {"+infinity", json(std::numeric_limits<double>::infinity()), std::nullopt},
        {"-infinity", json(-std::numeric_limits<double>::infinity()), std::nullopt},
        {"NaN", json(std::nan("")), std::nullopt},
        {"string \"1\"", json("1"), std::nullopt},
        {"2^53", json(9007199254740992), std::nullopt},
        {"2^64 - 1", json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {"1e300", json(1e300), std::nullopt},
        {"null", json(nullptr), std::nullopt},
        {"array [1]", json::array({1}), std::nullopt},
        {"object", json::object({{"seq", 1}}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameWire::sequence(&c.value), c.expected) << c.name;
    }
    // A null pointer stands for a message without the field and gives the same empty result as a
    // bad value.
    EXPECT_EQ(FrameWire::sequence(nullptr), std::nullopt);
}

TEST(VideoWireTest, AccessUnitMustBeWellFormedAndAgreeWithTheKeyFrameFlag) {
    struct Case {
        const char* name;
        Bytes data;
        bool keyFrame;
        bool expected;
    };
    // Each unit is a four-byte big-endian length and that many bytes, and the units must use up
    // the data exactly. The low five bits of a unit's first byte are its type, with 1 to 12
    // accepted; 0xC1 has type 1 but also the forbidden top bit. The flag must be true exactly when
    // an IDR slice, type 5, is present, so filler alone passes as delta. In the start-code row 00
    // 00 01 41 reads as length 0x141 = 321 with no bytes left.
    const Case cases[] = {
        {"delta slice as delta", {0, 0, 0, 2, 0x41, 0x80}, false, true},
        {"IDR slice as key", {0, 0, 0, 2, 0x65, 0x80}, true, true},
        {"delta slice as key", {0, 0, 0, 2, 0x41, 0x80}, true, false},
        {"IDR slice as delta", {0, 0, 0, 2, 0x65, 0x80}, false, false},
        {"SPS, PPS, IDR as key",
         {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0, 0, 0, 2, 0x65, 0x88},
         true,
         true},
        {"SEI then delta slice", {0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x01}, false, true},
        {"filler (type 12)", {0, 0, 0, 1, 0x0C}, false, true},
        {"empty", {}, false, false},
        {"zero length", {0, 0, 0, 0}, false, false},
        {"length beyond the data", {0, 0, 0, 2, 0x41}, false, false},
        {"three-byte start code read as length 321", {0, 0, 1, 0x41}, false, false},
        {"forbidden bit", {0, 0, 0, 1, 0xC1}, false, false},
        {"NAL type 0", {0, 0, 0, 1, 0x00}, false, false},
        {"NAL type 13", {0, 0, 0, 1, 0x0D}, false, false},
        {"NAL type 31", {0, 0, 0, 1, 0x1F}, false, false},
        {"trailing byte", {0, 0, 0, 2, 0x41, 0x80, 0x00}, false, false},
        {"trailing three bytes", {0, 0, 0, 2, 0x41, 0x80, 0, 0, 0}, false, false},
        {"length 2^32 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0x41}, false, false},
        {"fewer than four bytes", {0, 0, 2}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoWire::validAVCC(c.data, c.keyFrame), c.expected) << c.name;
    }
}

TEST(VideoWireTest, AccessUnitSizeLimit) {
    // One filler NAL unit filling the data exactly.
    const auto unitOfSize = [](std::size_t size) {
        Bytes data(size, 0xFF);
        // The size includes the length field itself, so 524279 bytes announce a unit of 524275.
        // The size must be at least 5 to leave room for the type byte.
        const std::size_t length = size - 4;
        data[0] = static_cast<std::uint8_t>(length >> 24);
        data[1] = static_cast<std::uint8_t>(length >> 16);
        data[2] = static_cast<std::uint8_t>(length >> 8);
        data[3] = static_cast<std::uint8_t>(length);
        data[4] = 0x0C;
        return data;
    };
    // The check already reserves the nine header bytes: 524279 + 9 = 524288. That is one byte less
    // than an image may have, because of the flag.
    EXPECT_TRUE(VideoWire::validAVCC(unitOfSize(524279), false));
    EXPECT_FALSE(VideoWire::validAVCC(unitOfSize(524280), false));
    const auto largest = VideoWire::packet(unitOfSize(524279), 1, false);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), maximumBinaryMessage);
}

TEST(VideoWireTest, PacketIsSequenceFlagThenAccessUnit) {
    const Bytes idr = {0, 0, 0, 2, 0x65, 0x80};
    EXPECT_EQ(VideoWire::packet(idr, 258, true), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01,
                                                        0x00, 0x00, 0x00, 0x02, 0x65, 0x80}));
    EXPECT_EQ(VideoWire::packet(Bytes{0, 0, 0, 2, 0x41, 0x80}, 3, false),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0x00, 0, 0, 0, 2, 0x41, 0x80}));
    // The same unit passes with the flag true, so packet() applies the check of validAVCC() and
    // does not just copy the flag.
    EXPECT_EQ(VideoWire::packet(idr, 258, false), std::nullopt);
    EXPECT_EQ(VideoWire::packet(Bytes{0, 0, 0, 1, 0xC1}, 1, false), std::nullopt);
}

// The packet written into the room in front of the payload is the packet built anew, byte for
// byte, and both refuse the same payloads.
TEST(FrameWireTest, PacketsBuiltInPlaceEqualThePacketsBuiltAnew) {
    const auto withRoom = [](std::size_t room, const Bytes& payload) {
        // The room is filled with 0x5A rather than zeros, so a header byte that is left unwritten
        // shows up as a difference.
        std::string buffer(room, '\x5A');
        buffer.append(payload.begin(), payload.end());
        return buffer;
    };
    const auto bytes = [](const std::optional<std::string>& packet) -> std::optional<Bytes> {
        // An empty result is passed on as empty, which lets the comparisons below cover refusals
        // as well as packets.
        if (!packet) return std::nullopt;
        return Bytes(packet->begin(), packet->end());
    };
    const Bytes idr = {0, 0, 0, 2, 0x65, 0x80};
    const Bytes slice = {0, 0, 0, 2, 0x41, 0x80};
    const struct {
        Bytes unit;
        bool keyFrame;
    } units[] = {{idr, true}, {slice, false}, {idr, false}, {{0, 0, 0, 1, 0xC1}, false}, {{}, false}};
    // The first two units are accepted; the other three fail by a contradicting flag, the
    // forbidden bit and an empty payload. The room of 9 is eight bytes of sequence and one flag.
    for (const auto& u : units) {
        EXPECT_EQ(bytes(VideoWire::packetInPlace(withRoom(9, u.unit), 9, 258, u.keyFrame)),
                  VideoWire::packet(u.unit, 258, u.keyFrame));
    }
    const Bytes jpegs[] = {{0xFF, 0xD8, 0x12, 0xFF, 0xD9}, {0xFF, 0xD8, 0xD9}, {}};
    for (const Bytes& jpeg : jpegs) {
        EXPECT_EQ(bytes(FrameWire::packetInPlace(withRoom(8, jpeg), 8, 0x0102030405060708)),
                  FrameWire::packet(jpeg, 0x0102030405060708));
    }
    // Room of another size than the header's is refused, not shifted.
    EXPECT_EQ(VideoWire::packetInPlace(withRoom(8, idr), 8, 1, true), std::nullopt);
    EXPECT_EQ(VideoWire::packetInPlace(withRoom(10, idr), 10, 1, true), std::nullopt);
    EXPECT_EQ(FrameWire::packetInPlace(withRoom(0, jpegs[0]), 0, 1), std::nullopt);
    // The buffer is shorter than the room it claims to have, so subtracting the room from its size
    // would wrap around.
    EXPECT_EQ(FrameWire::packetInPlace(std::string(4, '\0'), 8, 1), std::nullopt);
}

TEST(VideoWireTest, ConfigMessageCarriesTheRecordInBase64) {
    const std::vector<std::uint8_t> record = {0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0xFB};
    const VideoConfiguration configuration(record, 1280, 720);
    const std::string offer(32, 'a');
    // The codec text is bytes 1 to 3 of the record in hexadecimal, 42 C0 1F. The eight bytes
    // become twelve characters with one "=", in the standard alphabet, as the slashes show.
    EXPECT_EQ(VideoWire::configMessage(configuration, offer), json::parse(R"({
        "type": "video-config", "offer": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "codec": "avc1.42C01F",
        "width": 1280, "height": 720, "description": "AULAH//hAPs="})"));

    // Padding of each length class, and no line breaks in a long record.
    const struct {
        std::size_t length;
        const char* tail;
    } paddings[] = {{7, "AA=="}, {9, "APsA"}, {2048, "AAA="}};
    for (const auto& p : paddings) {
        std::vector<std::uint8_t> padded = record;
        // Cuts the eight-byte record to 7 or extends it with zeros, so that the lengths leave
        // remainders 1, 0 and 2 when divided by 3. These give two, no and one padding character.
        padded.resize(p.length, 0x00);
        const auto message = VideoWire::configMessage(VideoConfiguration(padded, 2, 2), offer);
        const auto text = message["description"].get<std::string>();
        // Every started group of three bytes takes four characters: 7 bytes give 12, and 2048 give
        // 4 * 683 = 2732.
        EXPECT_EQ(text.size(), 4 * ((p.length + 2) / 3)) << p.length;
        EXPECT_EQ(text.substr(text.size() - 4), p.tail) << p.length;
        EXPECT_EQ(text.find('\n'), std::string::npos) << p.length;
        // The largest record still leaves the message inside the relay's 4096-byte text limit.
        EXPECT_LE(message.dump().size(), 4096u) << p.length;
    }
}

}  // namespace
}  // namespace rh
