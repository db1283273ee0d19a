#pragma once

#include <cstddef>

namespace rh {

// Frames that may be in flight towards the controller: taken by the capture before it produces
// a frame, returned when frames are acknowledged or sent. A plain value of the capture's sequence.
class FrameCredit {
public:
    explicit FrameCredit(int limit) : limit_(limit), available_(limit) {}

    FrameCredit(const FrameCredit&) = delete;
    FrameCredit& operator=(const FrameCredit&) = delete;

    // Takes one credit; false, with nothing changed, when none is left.
    bool takeOne();
    // Gives back `n` credits, never above the limit.
    void returnCredits(std::size_t n);

    int limit() const { return limit_; }
    int available() const { return available_; }

private:
    const int limit_;
    int available_;
};

}  // namespace rh
