/*
 * Keeps one byte per 16x16 block, row after row, and turns pixel rectangles into marks and marks
 * back into rectangles. Marking rounds outwards to whole blocks, while reading back cuts the last
 * column and row to the picture's real size. Marks add up until they are cleared.
 */
#include "platform/linux/picture/block_grid.h"

#include <algorithm>

namespace rh {

// Rounds up, so a partial block at the right or bottom edge gets a cell: 1920x1080 gives 120
// columns and 68 rows. Negative sizes become an empty grid.
BlockGrid::BlockGrid(int width, int height)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      columns_((width_ + block - 1) / block),
      rows_((height_ + block - 1) / block),
      cells_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), 0) {}

void BlockGrid::clear() {
    std::fill(cells_.begin(), cells_.end(), 0);
}

void BlockGrid::markAll() {
    std::fill(cells_.begin(), cells_.end(), 1);
}

void BlockGrid::mark(const PixelRect& rect) {
    // In 64 bits: a rectangle from the window system may lie anywhere.
    const long long left = std::max<long long>(0, rect.x);
    const long long top = std::max<long long>(0, rect.y);
    const long long right = std::min<long long>(width_, static_cast<long long>(rect.x) + rect.width);
    const long long bottom = std::min<long long>(height_, static_cast<long long>(rect.y) + rect.height);
    if (left >= right || top >= bottom) return;
    for (long long row = top / block; row <= (bottom - 1) / block; ++row) {
        auto* line = &cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_)];
        // The right edge is exclusive, hence the -1: x 10 with width 10 covers pixels 10 to 19 and
        // marks columns 0 and 1.
        std::fill(line + left / block, line + (right - 1) / block + 1, 1);
    }
}

bool BlockGrid::marked(int column, int row) const {
    if (column < 0 || row < 0 || column >= columns_ || row >= rows_) return false;
    return cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                  static_cast<std::size_t>(column)] != 0;
}

int BlockGrid::markedCount() const {
    // Relies on cells holding nothing but 0 or 1.
    return static_cast<int>(std::count(cells_.begin(), cells_.end(), 1));
}

std::vector<PixelRect> BlockGrid::rectangles() const {
    struct Run {
        int first;  // columns [first, last)
        int last;
        int top;  // first row of blocks
        bool extended;
    };
    std::vector<PixelRect> found;
    std::vector<Run> open;
    const auto close = [&](const Run& run, int endRow) {
        const int x = run.first * block;
        const int y = run.top * block;
        found.push_back({x, y, std::min(width_, run.last * block) - x, std::min(height_, endRow * block) - y});
    };
    // The extra pass at rows_ finds no runs, which closes every rectangle still open at the
    // bottom.
    for (int row = 0; row <= rows_; ++row) {
        std::vector<Run> runs;
        for (int column = 0; row < rows_ && column < columns_;) {
            if (!marked(column, row)) {
                ++column;
                continue;
            }
            const int first = column;
            while (column < columns_ && marked(column, row)) ++column;
            runs.push_back({first, column, row, false});
        }
        // A run that continues one of the rows above extends it; the others start anew.
        for (Run& run : runs) {
            for (Run& above : open) {
                // Both ends must match: a run that widens or narrows closes the old rectangle and
                // starts another.
                if (!above.extended && above.first == run.first && above.last == run.last) {
                    run.top = above.top;
                    above.extended = true;
                    break;
                }
            }
        }
        for (const Run& above : open) {
            if (!above.extended) close(above, row);
        }
        open = std::move(runs);
    }
    return found;
}

}  // namespace rh
