#include "platform/linux/codec/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace rh {
namespace {

constexpr int bitRate = 1500000;
constexpr int frameRate = 15;

// An encoder whose frames cost `bitsPerBlock` per changed macroblock at quantizer 26, halving
// every 6 steps above it: what the control predicts, with a content of the test's choosing.
std::size_t frameBytes(int quantizer, int blocks, double bitsPerBlock) {
    return static_cast<std::size_t>(blocks * bitsPerBlock * std::exp2((26 - quantizer) / 6.0) / 8);
}

struct SteadyCase {
    const char* name;
    int blocks;           // changed in every frame
    double bitsPerBlock;  // at quantizer 26
    double framesPerSecond;
};

class RateControlSteadyTest : public ::testing::TestWithParam<SteadyCase> {};

// Whatever the content and the frame rate, a minute of frames keeps to the average bit rate,
// unless even the finest quantizer spends less.
TEST_P(RateControlSteadyTest, KeepsToTheAverageBitRate) {
    const SteadyCase& c = GetParam();
    RateControl control(bitRate, frameRate);
    double bits = 0;
    int frames = 0;
    for (double time = 0; time < 60; time += 1 / c.framesPerSecond, ++frames) {
        const bool key = frames % 150 == 0;
        const int blocks = key ? 8160 : c.blocks;
        const int quantizer = control.quantizer(time, blocks, key);
        ASSERT_GE(quantizer, RateControl::lowest);
        ASSERT_LE(quantizer, RateControl::highest);
        const std::size_t bytes = frameBytes(quantizer, blocks, key ? 6 * c.bitsPerBlock : c.bitsPerBlock);
        control.encoded(bytes);
        EXPECT_FALSE(control.overrun()) << "frame " << frames;
        bits += static_cast<double>(bytes) * 8;
        // The first key frame is predicted from no frame at all.
        if (time > 1) {
            EXPECT_LE(control.fullness(), 1.5 * control.capacity()) << "frame " << frames;
        }
    }
    const double average = bits / 60;
    const double finest = frames * c.blocks * c.bitsPerBlock * std::exp2((26 - RateControl::lowest) / 6.0) / 60;
    EXPECT_LE(average, bitRate * 1.05);
    EXPECT_GE(average, std::min(bitRate * 0.9, finest * 0.9));
}

INSTANTIATE_TEST_SUITE_P(Contents, RateControlSteadyTest,
                         ::testing::Values(SteadyCase{"ScrollingText", 6600, 16, 15},
                                           SteadyCase{"BusyFullScreen", 8160, 200, 15},
                                           SteadyCase{"TypingInOneLine", 12, 30, 15},
                                           SteadyCase{"FastChanges", 3000, 60, 30}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(RateControlTest, SpendsWhatAStillScreenSavedAndPaysForAFrameLargerThanPredicted) {
    RateControl control(bitRate, frameRate);
    // Under load: a full-screen change every frame.
    int loaded = 0;
    double time = 0;
    for (int i = 0; i < 30; ++i, time += 1.0 / frameRate) {
        loaded = control.quantizer(time, 6000, i == 0);
        control.encoded(frameBytes(loaded, 6000, i == 0 ? 240 : 40));
    }
    // The same change after a second of stillness is encoded finer.
    time += 1;
    const int rested = control.quantizer(time, 6000, false);
    EXPECT_LT(rested, loaded);
    // A frame far larger than predicted overfills the bucket: the next ones are coarser than
    // the loaded stream's until it has drained.
    control.encoded(frameBytes(rested, 6000, 200));
    EXPECT_GT(control.fullness(), control.capacity());
    time += 1.0 / frameRate;
    const int paying = control.quantizer(time, 6000, false);
    EXPECT_GT(paying, loaded);
    control.encoded(frameBytes(paying, 6000, 40));
    time += 2;
    EXPECT_LE(control.quantizer(time, 6000, false), loaded);
}

// Content that costs more than the rate even at the coarsest quantizer (scaled text scrolling by
// fractions of a pixel, noise) is given up on as soon as the bucket runs a whole depth past full,
// not after a second of such frames; content just within reach never is.
TEST(RateControlTest, OverrunsOnlyWhenTheCoarsestQuantizerCostsMoreThanTheShare) {
    struct Case {
        double costAtCoarsest;  // one frame at the coarsest quantizer, in frames' shares of the rate
        double keyCost;         // the first frame's macroblocks against the others'
        int overrunsWithin;     // frames; 0: never
    };
    // The first case's key frame leaves the bucket many depths past full: the frames that pay it
    // back all want a quantizer coarser than the coarsest, yet each keeps to its share.
    for (const Case c : {Case{0.8, 40, 0}, Case{1.5, 6, 10 * frameRate}, Case{8, 6, frameRate / 3}}) {
        SCOPED_TRACE(c.costAtCoarsest);
        RateControl control(bitRate, frameRate);
        constexpr int blocks = 8160;
        const double share = static_cast<double>(bitRate) / frameRate;
        const double bitsPerBlock =
            c.costAtCoarsest * share / blocks * std::exp2((RateControl::highest - 26) / 6.0);
        int overrunAt = -1;
        for (int frame = 0; frame < 10 * frameRate && overrunAt < 0; ++frame) {
            const int quantizer =
                control.quantizer(static_cast<double>(frame) / frameRate, blocks, frame == 0);
            control.encoded(
                frameBytes(quantizer, blocks, frame == 0 ? c.keyCost * bitsPerBlock : bitsPerBlock));
            if (control.overrun()) overrunAt = frame;
        }
        if (c.overrunsWithin == 0) {
            EXPECT_EQ(overrunAt, -1);
        } else {
            EXPECT_GE(overrunAt, 0);
            EXPECT_LT(overrunAt, c.overrunsWithin);
        }
    }
}

// A busy screen while the path's rate falls and comes back: after a few seconds of each, the
// stream keeps to the new average at the new frame rate.
TEST(RateControlTest, FollowsANewRateFromTheNextFrame) {
    struct Phase {
        double until;
        int bitsPerSecond;
        double framesPerSecond;
    };
    const Phase phases[] = {{20, bitRate, 15}, {40, 400000, 8}, {60, bitRate, 15}};
    RateControl control(bitRate, frameRate);
    double time = 0;
    double start = 0;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.bitsPerSecond);
        if (time > 0) control.setRate(phase.bitsPerSecond, phase.framesPerSecond);
        double settled = 0;
        for (; time < phase.until; time += 1 / phase.framesPerSecond) {
            const std::size_t bytes = frameBytes(control.quantizer(time, 6600, false), 6600, 40);
            control.encoded(bytes);
            if (time >= start + 4) settled += static_cast<double>(bytes) * 8;
        }
        const double average = settled / (phase.until - start - 4);
        EXPECT_LE(average, phase.bitsPerSecond * 1.05);
        EXPECT_GE(average, phase.bitsPerSecond * 0.9);
        start = phase.until;
    }
}

// After a still second, the change that follows may spend what the bucket saved, but no more than
// half its depth: a shallower bucket bounds that frame closer to the rate.
TEST(RateControlTest, AShallowerBucketBoundsTheFrameAfterAStillScreen) {
    for (const double depth : {1.0, 0.5}) {
        SCOPED_TRACE(depth);
        RateControl control(bitRate, frameRate);
        control.setRate(400000, 8, depth);
        double time = 0;
        for (int i = 0; i < 16; ++i, time += 1.0 / 8) {
            control.encoded(frameBytes(control.quantizer(time, 6000, i == 0), 6000, i == 0 ? 240 : 40));
        }
        time += 2;
        const auto bits = static_cast<double>(frameBytes(control.quantizer(time, 6000, false), 6000, 40)) * 8;
        EXPECT_LE(bits, 400000 * depth / 2);
        EXPECT_GT(bits, 400000 * depth / 4) << "what the still screen saved is spent";
    }
}

// A still screen refined after motion: each refinement frame codes as many macroblocks as its
// share allows, whatever they turn out to cost, and the stream keeps to the rate.
TEST(RateControlTest, RefinementFramesKeepToTheRate) {
    for (const double refinedBits : {30.0, 120.0, 600.0}) {
        SCOPED_TRACE(refinedBits);
        RateControl control(bitRate, frameRate);
        double time = 0;
        for (int i = 0; i < 30; ++i, time += 1.0 / frameRate) {
            const int quantizer = control.quantizer(time, 6000, i == 0);
            control.encoded(frameBytes(quantizer, 6000, i == 0 ? 240 : 40));
        }
        // Ten seconds of refinement of a whole screen, 6 steps finer each time the screen is done,
        // each frame sent only when it fits.
        double bits = 0;
        int left = 8160;
        int quantizer = 40;
        const double start = time;
        std::vector<std::pair<double, double>> sent;
        for (; time < start + 10; time += 1.0 / frameRate) {
            if (left == 0) {
                quantizer = std::max(11, quantizer - 6);
                left = 8160;
            }
            if (!control.refinementFits(time, quantizer)) continue;
            const int blocks = control.refinementBlocks(time, quantizer, left);
            ASSERT_GE(blocks, 1);
            ASSERT_LE(blocks, left);
            left -= blocks;
            const std::size_t bytes = frameBytes(quantizer, blocks, refinedBits);
            control.encoded(bytes);
            bits += static_cast<double>(bytes) * 8;
            sent.emplace_back(time, static_cast<double>(bytes) * 8);
            EXPECT_FALSE(control.saturated());
        }
        // No second holds more than the rate, give or take a frame at its edge, and what a first
        // frame costlier than predicted misses by.
        for (const auto& [from, _] : sent) {
            double second = 0;
            for (const auto& [at, size] : sent) second += at >= from && at < from + 1 ? size : 0;
            EXPECT_LE(second, bitRate * (refinedBits > 120 ? 1.1 : 1.001)) << "from " << from - start;
        }
        EXPECT_LE(bits / 10, bitRate);
        EXPECT_GE(bits / 10, bitRate * 0.8) << "the idle budget is spent";
        // The changed macroblocks' measure is its own: a change after it is priced as before.
        const int changed = control.quantizer(time + 2, 6000, false);
        RateControl rested(bitRate, frameRate);
        for (int i = 0; i < 30; ++i) {
            const int q = rested.quantizer(i / 15.0, 6000, i == 0);
            rested.encoded(frameBytes(q, 6000, i == 0 ? 240 : 40));
        }
        EXPECT_EQ(changed, rested.quantizer(30 / 15.0 + 12, 6000, false));
    }
}

TEST(RateControlTest, ARefinementFramesShareDecidesHowManyMacroblocks) {
    RateControl control(bitRate, frameRate);
    const int rested = control.refinementBlocks(0, 26, 100000);
    EXPECT_GT(rested, 1000) << "an empty bucket lends a quarter of its depth";
    EXPECT_LT(control.refinementBlocks(0, 20, 100000), rested) << "finer costs more";
    EXPECT_EQ(control.refinementBlocks(0, 26, 7), 7) << "never more than asked";
    control.encoded(static_cast<std::size_t>(3 * bitRate / 8));
    EXPECT_EQ(control.refinementBlocks(1.0 / frameRate, 11, 100000), 1) << "an overfull bucket: one";
}

// Ten seconds of typing after the first key frame leave the bucket nearly empty: the periodic
// key frame then may spend it, instead of a share of a frame that would leave the whole screen
// blurred wherever it does not change afterwards.
TEST(RateControlTest, APeriodicKeyFrameSpendsWhatTheBucketHasToSpare) {
    RateControl control(bitRate, frameRate);
    double time = 0;
    for (int i = 0; i < 150; ++i, time += 1.0 / frameRate) {
        const bool key = i == 0;
        const int blocks = key ? 8160 : 600;
        control.encoded(frameBytes(control.quantizer(time, blocks, key), blocks, key ? 240 : 40));
    }
    const int quantizer = control.quantizer(time, 8160, true);
    EXPECT_LE(quantizer, 30);
    control.encoded(frameBytes(quantizer, 8160, 240));
    EXPECT_LE(control.fullness(), control.capacity()) << "and no more";
}

TEST(RateControlTest, TimeGoingBackwardsDrainsNothing) {
    RateControl control(bitRate, frameRate);
    const int first = control.quantizer(10, 8160, true);
    control.encoded(frameBytes(first, 8160, 240));
    const double after = control.fullness();
    control.quantizer(5, 10, false);
    EXPECT_EQ(control.fullness(), after);
}

}  // namespace
}  // namespace rh
