#pragma once

#include <cstddef>
#include <mutex>

namespace rh {

// Frames that may be in flight towards the controller: taken by the capture before it produces
// a frame, returned when frames are acknowledged or sent. Shared between the capture queue and
// the main thread; every operation runs under the counter's own lock.
class FrameCredit {
public:
    explicit FrameCredit(int limit) : limit_(limit), available_(limit) {}

    FrameCredit(const FrameCredit&) = delete;
    FrameCredit& operator=(const FrameCredit&) = delete;

    // Takes one credit; false, with nothing changed, when none is left or the counter stopped.
    bool takeOne();
    // Gives back `n` credits, never above the limit. Does nothing once stopped.
    void returnCredits(std::size_t n);
    // Final: no credit is available and none can be returned any more.
    void stop();

    int limit() const { return limit_; }
    int available() const;
    bool stopped() const;

private:
    mutable std::mutex lock_;
    const int limit_;
    int available_;
    bool stopped_ = false;
};

}  // namespace rh
