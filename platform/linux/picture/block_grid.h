#pragma once

#include <vector>

#include "platform/pixel_buffer.h"

namespace rh {

// Which 16x16 blocks of a picture (an encoder's macroblocks) a set of rectangles touches, read
// back as a few block-aligned rectangles: what a capture copies and an encoder converts when only
// part of the screen changed.
class BlockGrid {
public:
    static constexpr int block = 16;

    // A grid over a picture of `width` x `height` pixels, nothing marked.
    BlockGrid(int width, int height);

    void clear();
    void markAll();
    // Marks every block that `rect` touches; the parts outside the picture are ignored.
    void mark(const PixelRect& rect);

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    bool marked(int column, int row) const;
    int markedCount() const;

    // The marked blocks as rectangles, clipped to the picture, that cover them exactly and
    // overlap nowhere: each run of marked blocks in a row of blocks, joined with the same run in
    // the rows below.
    std::vector<PixelRect> rectangles() const;

private:
    int width_;
    int height_;
    int columns_;
    int rows_;
    std::vector<unsigned char> cells_;
};

}  // namespace rh
