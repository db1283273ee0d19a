#include "video/frame_credit.h"

#include <cstdint>

namespace rh {

bool FrameCredit::takeOne() {
    if (available_ < 1) return false;
    --available_;
    return true;
}

void FrameCredit::returnCredits(std::size_t n) {
    // Compared rather than added, so that no count can overflow the counter.
    const std::int64_t room = std::int64_t{limit_} - available_;
    if (room <= 0 || n >= static_cast<std::uint64_t>(room)) {
        available_ = limit_;
    } else {
        available_ += static_cast<int>(n);
    }
}

}  // namespace rh
