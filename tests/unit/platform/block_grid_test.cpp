/*
 * Checks a grid of 16 by 16 pixel blocks laid over a picture: marking a rectangle marks the blocks
 * it touches, and these come back as a few rectangles, cut to the picture's size. The table-driven
 * test marks, collects and compares; the last test covers marking everything and clearing.
 */
#include "platform/linux/picture/block_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace rh {
namespace {

struct GridCase {
    const char* name;
    int width;
    int height;
    std::vector<PixelRect> marked;
    std::vector<PixelRect> expected;
    // The number of marked blocks, where one touched twice counts once.
    int blocks;
};

class BlockGridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(BlockGridTest, CoversTheTouchedBlocksWithFewRectangles) {
    const GridCase& c = GetParam();
    BlockGrid grid(c.width, c.height);
    for (const PixelRect& rect : c.marked) grid.mark(rect);
    // Both lists are sorted from top to bottom, then left to right, so the test does not depend on
    // the order rectangles() returns.
    const auto byPlace = [](const PixelRect& a, const PixelRect& b) {
        return std::make_pair(a.y, a.x) < std::make_pair(b.y, b.x);
    };
    auto found = grid.rectangles();
    auto expected = c.expected;
    std::sort(found.begin(), found.end(), byPlace);
    std::sort(expected.begin(), expected.end(), byPlace);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(grid.markedCount(), c.blocks);
}

// In the clipped case, x from 30 and y from 10 on a 40 by 20 picture touch columns 1 and 2 and
// rows 0 and 1: four blocks, from x 16 to 40 and y 0 to 20, hence 24 by 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockGridTest,
    ::testing::Values(
        GridCase{"Nothing", 64, 48, {}, {}, 0},
        GridCase{"OnePixel", 64, 48, {{17, 17, 1, 1}}, {{16, 16, 16, 16}}, 1},
        GridCase{"AcrossFourBlocks", 64, 48, {{15, 15, 2, 2}}, {{0, 0, 32, 32}}, 4},
        // The picture's edge cuts the last blocks short.
        GridCase{"ClippedAtTheEdges", 40, 20, {{30, 10, 100, 100}}, {{16, 0, 24, 20}}, 4},
        GridCase{"Outside", 64, 48, {{-50, -50, 40, 40}, {64, 0, 10, 10}, {0, 0, 0, 5}}, {}, 0},
        // Two separate runs in one row of blocks, and a run that widens below: three rectangles.
        GridCase{"RunsJoinOnlyWhenTheyMatch",
                 96,
                 48,
                 {{0, 0, 16, 32}, {64, 0, 16, 16}, {64, 16, 32, 16}},
                 {{0, 0, 16, 32}, {64, 0, 16, 16}, {64, 16, 32, 16}},
                 5},
        GridCase{"Overlapping", 64, 48, {{0, 0, 20, 20}, {10, 10, 20, 20}}, {{0, 0, 32, 32}}, 4}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(BlockGrid, MarksEverythingAndClears) {
    BlockGrid grid(1920, 1080);
    EXPECT_EQ(grid.columns(), 120);
    // 1080 / 16 is 67.5, so the last row holds half blocks and still counts as a row.
    EXPECT_EQ(grid.rows(), 68);
    grid.markAll();
    EXPECT_EQ(grid.markedCount(), 120 * 68);
    EXPECT_EQ(grid.rectangles(), (std::vector<PixelRect>{{0, 0, 1920, 1080}}));
    grid.clear();
    EXPECT_EQ(grid.markedCount(), 0);
    EXPECT_TRUE(grid.rectangles().empty());
}

}  // namespace
}  // namespace rh
