#include "video/frame_credit.h"

#include <cstdint>

namespace rh {

bool FrameCredit::takeOne() {
    std::lock_guard guard(lock_);
    if (stopped_ || available_ < 1) return false;
    --available_;
    return true;
}

void FrameCredit::returnCredits(std::size_t n) {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    // Compared rather than added, so that no count can overflow the counter.
    const std::int64_t room = std::int64_t{limit_} - available_;
    if (room <= 0 || n >= static_cast<std::uint64_t>(room)) {
        available_ = limit_;
    } else {
        available_ += static_cast<int>(n);
    }
}

void FrameCredit::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    available_ = 0;
}

int FrameCredit::available() const {
    std::lock_guard guard(lock_);
    return available_;
}

bool FrameCredit::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

}  // namespace rh
