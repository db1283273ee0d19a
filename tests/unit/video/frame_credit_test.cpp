/*
 * Checks the two gates a picture passes before it is encoded: a counter of free frame slots and a
 * minimum gap between encodes. VideoPacing::take() consults both, and a success spends one credit
 * and records the time. A refusal leaves the credit and the recorded time as they were, so a later
 * try is judged as if the refused one had not happened.
 */
#include "video/frame_credit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "video/video_pacing.h"

namespace rh {
namespace {

TEST(FrameCreditTest, LimitOneWalk) {
    FrameCredit credit(1);
    EXPECT_TRUE(credit.takeOne());
    EXPECT_FALSE(credit.takeOne());
    credit.returnCredits(1);
    EXPECT_EQ(credit.available(), 1);
    EXPECT_TRUE(credit.takeOne());
    // Five come back although one is out: the count stops at the limit, so a surplus return cannot
    // widen the window.
    credit.returnCredits(5);
    EXPECT_EQ(credit.available(), 1);
}

TEST(FrameCreditTest, LimitSixWalk) {
    FrameCredit credit(6);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(credit.takeOne()) << i;
    EXPECT_FALSE(credit.takeOne());
    credit.returnCredits(2);
    EXPECT_TRUE(credit.takeOne());
    EXPECT_TRUE(credit.takeOne());
    EXPECT_FALSE(credit.takeOne());
    // A huge count only fills up to the limit.
    credit.returnCredits(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(credit.available(), 6);
    credit.returnCredits(0);
    EXPECT_EQ(credit.available(), 6);
}

TEST(VideoPacingTest, SpacesEncodesByTheInterval) {
    FrameCredit credit(6);
    VideoPacing pacing(0.05);
    EXPECT_TRUE(pacing.take(0, true, credit));
    EXPECT_FALSE(pacing.take(0.049, true, credit));
    // Measured from the encode at 0, not from the refused try at 0.049, so exactly 0.05 s is
    // enough.
    EXPECT_TRUE(pacing.take(0.05, true, credit));
    EXPECT_FALSE(pacing.take(0.06, true, credit));
    EXPECT_EQ(pacing.lastEncodedAt, 0.05);
    EXPECT_EQ(credit.available(), 4);
}

TEST(VideoPacingTest, WaitsForCreditWithoutRecordingTheTime) {
    FrameCredit credit(1);
    ASSERT_TRUE(credit.takeOne());
    VideoPacing pacing(1.0 / 15);
    pacing.lastEncodedAt = 0.33;
    // 0.67 s have passed against an interval of about 0.067 s, so the missing credit alone causes
    // the refusal. Had the refusal recorded 1.0, the second try at 1.0 would come too early.
    EXPECT_FALSE(pacing.take(1.0, true, credit));
    EXPECT_EQ(pacing.lastEncodedAt, 0.33);
    credit.returnCredits(1);
    EXPECT_TRUE(pacing.take(1.0, true, credit));
    EXPECT_EQ(pacing.lastEncodedAt, 1.0);
    EXPECT_EQ(credit.available(), 0);
}

TEST(VideoPacingTest, RefusesWithoutTakingCredit) {
    struct Case {
        const char* name;
        double at;
        bool hasPixel;
    };
    const Case cases[] = {
        {"negative time", -0.001, true},
        {"infinity", std::numeric_limits<double>::infinity(), true},
        {"not a number", std::nan(""), true},
        {"no picture", 1, false},
    };
    for (const auto& c : cases) {
        FrameCredit credit(6);
        VideoPacing pacing(0.05);
        EXPECT_FALSE(pacing.take(c.at, c.hasPixel, credit)) << c.name;
        EXPECT_EQ(credit.available(), 6) << c.name;
        EXPECT_EQ(pacing.lastEncodedAt, std::nullopt) << c.name;
    }
    FrameCredit credit(6);
    VideoPacing pacing(0.05);
    // Negative zero equals zero, so it is a valid time; a check of the sign bit would refuse it.
    EXPECT_TRUE(pacing.take(-0.0, true, credit));
}

}  // namespace
}  // namespace rh
