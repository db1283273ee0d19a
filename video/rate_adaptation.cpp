#include "video/rate_adaptation.h"

#include <algorithm>
#include <cmath>

namespace rh {
namespace {

// How long a round trip counts towards the least one: long enough to have seen the path empty,
// short enough to follow a path that changed.
constexpr double roundTripMemory = 10;
// Acknowledged bytes over this long give the throughput.
constexpr double throughputWindow = 1;
// Under the throughput, so that the queue drains; faster while it is long.
constexpr double decrease = 0.85;
constexpr double steepDecrease = 0.7;
constexpr double longDelay = 0.25;
// The frames in a row whose queuing delay, all of them, makes a standing queue.
constexpr std::size_t standingFrames = 3;
// Of the ceiling, gained a second while the path is clear; past the throughput at which the path
// last filled (remembered for a while), only probing.
constexpr double increasePerSecond = 0.08;
constexpr double probePerSecond = 0.02;
constexpr double filledMemory = 15;
// What comes back at the end of a long wait, against the stream's rate: under this, the path
// was out; above, it was only slow (a large frame on a slow path).
constexpr double outageShare = 0.25;
// Of the ceiling: the least bit rate, and the bits per frame below which the frame rate falls.
constexpr double lowestRate = 1.0 / 16;
constexpr double leastFrameShare = 0.5;
// The longest interval between two encodes in video mode and between two pictures.
constexpr double longestVideoInterval = 0.25;
constexpr double longestImageInterval = 1;

}  // namespace

RateAdaptation::RateAdaptation(bool video, double ceilingBits, double ceilingInterval)
    : video_(video), ceilingBits_(ceilingBits), ceilingInterval_(ceilingInterval), rate_(ceilingBits) {
    target_.bitsPerSecond = video ? ceilingBits : 0;
    target_.frameInterval = ceilingInterval;
    target_.jpegQuality = video ? 0 : jpegQualities[0];
}

RateAdaptation RateAdaptation::video(StreamQuality quality) {
    const StreamSettings& chosen = settings(quality);
    return RateAdaptation(true, chosen.bitRate, chosen.videoPacingInterval);
}

RateAdaptation RateAdaptation::images() {
    return RateAdaptation(false, 0, imageCaptureInterval);
}

void RateAdaptation::sent(std::uint64_t sequence, std::size_t bytes, double at) {
    if (sequence <= lastSent_) return;
    lastSent_ = sequence;
    pending_.push_back({sequence, bytes, at});
}

void RateAdaptation::acknowledged(std::uint64_t sequence, double at) {
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const Sent& frame) { return frame.sequence == sequence; });
    if (found == pending_.end()) return;
    const Sent frame = *found;
    std::size_t bytes = 0;
    for (auto it = pending_.begin(); it != found + 1; ++it) bytes += it->bytes;
    const double firstSentAt = pending_.front().at;
    const double waitedSince = std::max(firstSentAt, lastAckAt_.value_or(firstSentAt));
    const bool windowFull = pending_.size() >= static_cast<std::size_t>(videoWindow);
    pending_.erase(pending_.begin(), found + 1);
    const double rtt = std::max(0.0, at - frame.at);
    const double waited = at - waitedSince;
    // Frames that left before the previous acknowledgement came back waited behind it: the time
    // between the two acknowledgements is what the path took to carry them, a sample of the rate
    // it carries at most (lower when it idled between them).
    std::optional<double> delivery;
    if (lastAckAt_ && firstSentAt < *lastAckAt_ && at > *lastAckAt_) {
        delivery = static_cast<double>(bytes) * 8 / (at - *lastAckAt_);
    }

    if (waited > stallGap && static_cast<double>(bytes) * 8 / waited < outageShare * rate_) {
        // The path was out: what waited through it says nothing of the path now, and the
        // controller gets a picture it can start from rather than the deltas it missed.
        outageUpTo_ = lastSent_;
        keyFrameWanted_ = video_;
        acked_.clear();
        delays_.clear();
        lastAckAt_ = at;
        lastDecisionAt_ = at;
        return;
    }
    lastAckAt_ = at;
    acked_.push_back({at, static_cast<double>(bytes)});
    while (!acked_.empty() && acked_.front().at < at - throughputWindow) acked_.pop_front();
    if (sequence <= outageUpTo_) {
        lastDecisionAt_ = at;
        return;
    }
    smoothedRtt_ = smoothedRtt_ ? 0.875 * *smoothedRtt_ + 0.125 * rtt : rtt;
    if (video_) {
        if (delivery) learnDelivery(*delivery, at);
        adaptVideo(rtt, frame.bytes, at, windowFull);
    } else {
        adaptImages(frame.bytes, rtt, at);
    }
    lastDecisionAt_ = at;
    retarget();
}

std::optional<double> RateAdaptation::throughput() const {
    // Bytes acknowledged after the first acknowledgement in the window, over the time since it.
    if (acked_.size() < 2) return std::nullopt;
    const double span = acked_.back().at - acked_.front().at;
    if (span < 0.1) return std::nullopt;
    double bytes = 0;
    for (auto it = acked_.begin() + 1; it != acked_.end(); ++it) bytes += it->value;
    return bytes * 8 / span;
}

void RateAdaptation::learnDelivery(double bitsPerSecond, double at) {
    while (!deliveries_.empty() && deliveries_.front().at < at - roundTripMemory) deliveries_.pop_front();
    // A deque kept decreasing: its front is the highest rate of the window.
    while (!deliveries_.empty() && deliveries_.back().value <= bitsPerSecond) deliveries_.pop_back();
    deliveries_.push_back({at, bitsPerSecond});
}

void RateAdaptation::adaptVideo(double rtt, std::size_t bytes, double at, bool windowFull) {
    // A large frame takes its own time to cross a slow link even when nothing queues before it:
    // that time, at the highest rate the path was seen to carry, is not queuing delay.
    while (!deliveries_.empty() && deliveries_.front().at < at - roundTripMemory) deliveries_.pop_front();
    const double crossing = deliveries_.empty() ? 0 : static_cast<double>(bytes) * 8 / deliveries_.front().value;
    const double base = std::max(0.0, rtt - crossing);
    while (!rtts_.empty() && rtts_.front().at < at - roundTripMemory) rtts_.pop_front();
    // A deque kept increasing: its front is the least round trip of the window.
    while (!rtts_.empty() && rtts_.back().value >= base) rtts_.pop_back();
    rtts_.push_back({at, base});
    // A queue that stands shows in every frame; one frame that waited (a key frame's burst) does
    // not make one.
    delays_.push_back(base - rtts_.front().value);
    if (delays_.size() > standingFrames) delays_.pop_front();
    const double delay = *std::min_element(delays_.begin(), delays_.end());

    if (filledAt_ && filledAt_->at < at - filledMemory) filledAt_.reset();
    if (delay > highDelay || windowFull) {
        if (at < decreaseAllowedAt_) return;
        const double factor = delay > longDelay || windowFull ? steepDecrease : decrease;
        // Halved at most: a controller that stalled for a moment (its tab busy) acknowledges
        // late, and only what the stream sent, on a link that carries far more.
        const auto measured = throughput();
        // Far under the rate, the throughput is what a light stream sent, not what the path carries.
        if (measured && *measured >= 0.5 * rate_) filledAt_ = Sample{at, *measured};
        rate_ = std::min(rate_, std::max(factor * measured.value_or(rate_), 0.5 * rate_));
        // Once a round trip: what was sent before the decrease is still in the queue.
        decreaseAllowedAt_ = at + std::max(0.2, rtts_.front().value);
    } else if (delay < lowDelay) {
        const double elapsed = std::clamp(at - lastDecisionAt_, 0.0, 0.5);
        const bool probing = filledAt_ && rate_ >= 0.9 * filledAt_->value;
        rate_ += (probing ? probePerSecond : increasePerSecond) * ceilingBits_ * elapsed;
    }
    rate_ = std::clamp(rate_, lowestRate * ceilingBits_, ceilingBits_);
}

void RateAdaptation::adaptImages(std::size_t bytes, double rtt, double at) {
    if (rtt > 0) rate_ = static_cast<double>(bytes) * 8 / rtt;
    // The round trip at each quality lately: a coarser quality is worth it only where it makes the
    // pictures come back sooner, which a far path does not.
    for (auto& level : levels_) {
        if (level && level->at < at - roundTripMemory) level.reset();
    }
    auto& here = levels_[static_cast<std::size_t>(qualityIndex_)];
    here = Sample{at, here ? 0.5 * here->value + 0.5 * rtt : rtt};
    const double current = here->value;
    const auto known = [&](int index) -> std::optional<double> {
        if (index < 0 || index >= static_cast<int>(levels_.size())) return std::nullopt;
        const auto& level = levels_[static_cast<std::size_t>(index)];
        return level ? std::optional<double>(level->value) : std::nullopt;
    };
    constexpr int lowest = static_cast<int>(std::size(jpegQualities)) - 1;
    // A picture that takes longer than the interval (a quarter more) waits for the one before.
    const double longest = 1.25 * ceilingInterval_;
    const auto finer = known(qualityIndex_ - 1);
    const auto coarser = known(qualityIndex_ + 1);
    if (finer && current >= 0.9 * *finer) {
        // The step down bought nothing.
        --qualityIndex_;
    } else if (current > longest) {
        if (coarser && *coarser >= 0.85 * current) {
            // Nor would a step down buy anything: the finer quality, once forgotten, is tried again.
            if (!finer && qualityIndex_ > 0) --qualityIndex_;
        } else if (qualityIndex_ == lowest) {
            target_.frameInterval = std::min(longestImageInterval, std::max(target_.frameInterval, current));
        } else {
            ++qualityIndex_;
        }
    } else if (current * 1.3 < longest) {
        if (target_.frameInterval > ceilingInterval_) {
            target_.frameInterval = ceilingInterval_;
        } else if (qualityIndex_ > 0) {
            --qualityIndex_;
        }
    }
}

void RateAdaptation::retarget() {
    if (!video_) {
        target_.jpegQuality = jpegQualities[qualityIndex_];
        return;
    }
    // Steps of a hundredth of the ceiling: the encoder is told only of changes worth one.
    const double step = ceilingBits_ / 100;
    const double bits = std::min(ceilingBits_, std::round(rate_ / step) * step);
    target_.bitsPerSecond = bits;
    // Each frame keeps at least its share of bits: fewer frames rather than blurred ones.
    const double leastBits = leastFrameShare * ceilingBits_ * ceilingInterval_;
    target_.frameInterval = std::clamp(leastBits / bits, ceilingInterval_, longestVideoInterval);
}

StreamStats RateAdaptation::stats() const {
    StreamStats stats;
    stats.roundTripMs = smoothedRtt_.value_or(0) * 1000;
    stats.throughputBitsPerSecond = throughput().value_or(0);
    stats.bitsPerSecond = video_ ? target_.bitsPerSecond : rate_;
    stats.framesPerSecond = 1 / target_.frameInterval;
    stats.ceilingBitsPerSecond = ceilingBits_;
    stats.ceilingFramesPerSecond = 1 / ceilingInterval_;
    stats.jpegQuality = target_.jpegQuality;
    return stats;
}

}  // namespace rh
