#include "platform/linux/wayland/stream_pictures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/linux/picture/pictures.h"

namespace rh {
namespace {

std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// A frame made I420 with the pointer drawn in equals the frame with the pointer drawn in, then
// converted whole: wherever the pointer is, at odd places and cut by every edge.
TEST(StreamPicturesTest, APlanarFrameIsTheFrameWithItsPointerConvertedWhole) {
    constexpr int width = 64;
    constexpr int height = 48;
    constexpr int stride = width * 4 + 8;  // the stream's rows may be padded
    const auto frame = noise(static_cast<std::size_t>(stride) * height, 1);
    StreamCursor cursor;
    cursor.visible = true;
    cursor.width = 7;
    cursor.height = 5;
    cursor.hotX = 2;
    cursor.hotY = 1;
    cursor.bgra = noise(static_cast<std::size_t>(cursor.width) * cursor.height * 4, 2);
    for (std::size_t i = 3; i < cursor.bgra.size(); i += 4) {
        // Premultiplied: opaque, clear and half-covered pixels.
        cursor.bgra[i] = i % 12 == 3 ? 0 : (i % 12 == 7 ? 255 : 128);
        for (std::size_t channel = i - 3; channel < i; ++channel) {
            cursor.bgra[channel] = static_cast<std::uint8_t>(cursor.bgra[channel] * cursor.bgra[i] / 255);
        }
    }
    struct Place {
        int x;
        int y;
    };
    for (const Place place : std::initializer_list<Place>{
             {20, 20}, {21, 17}, {0, 0}, {1, 1}, {-3, 10}, {62, 46}, {63, 47}, {30, -2}, {200, 10}}) {
        SCOPED_TRACE(testing::Message() << place.x << "," << place.y);
        cursor.x = place.x;
        cursor.y = place.y;
        PixelBuffer drawn;
        drawn.width = width;
        drawn.height = height;
        drawn.stride = stride;
        drawn.bytes = frame;
        drawStreamCursor(cursor, cursor.x, cursor.y, drawn);
        PixelBuffer expected;
        makePlanar(expected, width, height);
        convertPart(drawn.bytes.data(), stride, expected, {0, 0, width, height});

        PixelBuffer planar;
        planarFrame(frame.data(), stride, width, height, &cursor, planar);
        EXPECT_EQ(planar.format, PixelFormat::i420);
        EXPECT_TRUE(planar.wellFormed());
        EXPECT_EQ(planar.bytes, expected.bytes);
    }
    // Without a pointer, the frame as it is.
    PixelBuffer plain;
    makePlanar(plain, width, height);
    convertPart(frame.data(), stride, plain, {0, 0, width, height});
    PixelBuffer planar;
    planarFrame(frame.data(), stride, width, height, nullptr, planar);
    EXPECT_EQ(planar.bytes, plain.bytes);
}

}  // namespace
}  // namespace rh
