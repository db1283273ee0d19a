/*
 * Pins down how a stream quality is named and how it limits the picture size. Both tests are
 * tables of exact results: names are converted in both directions, and sizes go through
 * dimensions(), including zero, negative and extreme integers.
 */
#include "video/stream_quality.h"

#include <gtest/gtest.h>

#include <climits>

namespace rh {
namespace {

TEST(StreamQualityTest, RawValuesAreExact) {
    EXPECT_EQ(rawValue(StreamQuality::hd), "hd");
    EXPECT_EQ(rawValue(StreamQuality::smooth), "smooth");
    EXPECT_EQ(streamQuality("hd"), StreamQuality::hd);
    EXPECT_EQ(streamQuality("smooth"), StreamQuality::smooth);
    // Matching is exact in case and length, so a capital, a trailing space or an empty name gives
    // nullopt and not a default quality.
    for (const char* other : {"HD", "Smooth", "", "hd ", "tiny"}) {
        EXPECT_EQ(streamQuality(other), std::nullopt) << other;
    }
}

TEST(StreamQualityTest, DimensionsScaleDownToTheLimitAndStayEven) {
    struct Case {
        StreamQuality quality;
        int width, height;
        PictureSize expected;
    };
    // The longer side is held to 1920 for hd and 1280 for smooth, and the other shrinks by the
    // same ratio. Both sides end up even and at least 2: for -5000x3000 the height becomes 1920,
    // the width scales to -3200 and is raised to 2.
    const Case cases[] = {
        {StreamQuality::hd, 3840, 2160, {1920, 1080}},
        {StreamQuality::smooth, 3840, 2160, {1280, 720}},
        {StreamQuality::hd, 1512, 982, {1512, 982}},      // never enlarged
        {StreamQuality::smooth, 1512, 982, {1280, 830}},  // 831.3 truncates to 831, then even
        {StreamQuality::hd, 1728, 1117, {1728, 1116}},
        {StreamQuality::hd, 1080, 1920, {1080, 1920}},
        {StreamQuality::smooth, 1080, 1920, {720, 1280}},
        {StreamQuality::hd, 0, 0, {2, 2}},
        {StreamQuality::hd, 1, 1, {2, 2}},
        {StreamQuality::smooth, 3, 3, {2, 2}},
        {StreamQuality::hd, -100, 1080, {2, 1080}},
        {StreamQuality::hd, -5000, 3000, {2, 1920}},  // reference side is the height
        {StreamQuality::smooth, 3000, -7, {1280, 2}},
        {StreamQuality::hd, INT_MIN, INT_MIN, {2, 2}},
        {StreamQuality::hd, INT_MAX, INT_MAX, {1920, 1920}},
    };
    for (const auto& c : cases) {
        const auto size = dimensions(c.quality, c.width, c.height);
        EXPECT_EQ(size, c.expected) << rawValue(c.quality) << " " << c.width << "x" << c.height << " gave "
                                    << size.width << "x" << size.height;
    }
}

}  // namespace
}  // namespace rh
