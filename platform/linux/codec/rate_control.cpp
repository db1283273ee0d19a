#include "platform/linux/codec/rate_control.h"

#include <algorithm>
#include <cmath>

namespace rh {
namespace {

// Starting guesses, from text-heavy 1080p screens: a key frame's macroblock is intra coded from
// scratch; another frame's changed macroblock is mostly predicted from the one before.
constexpr double keyBlockBits = 240;
constexpr double changedBlockBits = 40;
// A refined macroblock codes again what its coarser frame left out.
constexpr double refinedBlockBits = 120;

}  // namespace

RateControl::RateControl(int bitsPerSecond, int framesPerSecond)
    : bitsPerSecond_(std::max(1, bitsPerSecond)),
      perFrame_(bitsPerSecond_ / std::max(1, framesPerSecond)),
      capacity_(bitsPerSecond_),
      model_{keyBlockBits, changedBlockBits, refinedBlockBits} {}

int RateControl::quantizer(double time, int changedBlocks, bool keyFrame) {
    if (lastTime_ && time > *lastTime_)
        fullness_ = std::max(0.0, fullness_ - bitsPerSecond_ * (time - *lastTime_));
    if (!lastTime_ || time > *lastTime_) lastTime_ = time;
    blocks_ = std::max(1, changedBlocks);
    keyFrame_ = keyFrame;
    refinement_ = false;
    const double spare = capacity_ - fullness_;
    // An overfilled bucket is paid back at half the rate, not at the price of unreadable frames.
    double wanted = std::clamp(perFrame_ + (capacity_ / 2 - fullness_) / 2, perFrame_ / 2,
                               std::max(perFrame_ / 2, spare / 2));
    // A key frame codes the whole screen anew, and what it leaves coarse stays so wherever the
    // screen does not change after it: once a key frame taught the prediction what one costs, it
    // may spend all the bucket has to spare.
    if (keyFrame && keyFrameLearnt_) wanted = std::max(wanted, spare);
    const double atReference = blocks_ * model_[keyFrame ? 0 : 1];
    const double steps = 6 * std::log2(atReference / wanted);
    const int wantedQuantizer = reference + static_cast<int>(std::ceil(steps));
    saturated_ = wantedQuantizer > highest && fullness_ >= capacity_;
    quantizer_ = std::clamp(wantedQuantizer, lowest, highest);
    return quantizer_;
}

int RateControl::refinementBlocks(double time, int quantizer, int blocks) {
    if (lastTime_ && time > *lastTime_)
        fullness_ = std::max(0.0, fullness_ - bitsPerSecond_ * (time - *lastTime_));
    if (!lastTime_ || time > *lastTime_) lastTime_ = time;
    keyFrame_ = false;
    refinement_ = true;
    saturated_ = false;
    quantizer_ = std::clamp(quantizer, 0, highest);
    // The same share as any frame's.
    const double spare = capacity_ - fullness_;
    const double wanted = std::clamp(perFrame_ + (capacity_ / 2 - fullness_) / 2, perFrame_ / 2,
                                     std::max(perFrame_ / 2, spare / 2));
    const double room = std::min(wanted, bitsPerSecond_ - sentWithin(time));
    const double perBlock = model_[2] * std::exp2((reference - quantizer_) / 6.0);
    blocks_ = std::clamp(static_cast<int>(room / perBlock), 1, std::max(1, blocks));
    return blocks_;
}

bool RateControl::refinementFits(double time, int quantizer) const {
    return sentWithin(time) + model_[2] * std::exp2((reference - quantizer) / 6.0) <= bitsPerSecond_;
}

double RateControl::sentWithin(double time) const {
    double bits = 0;
    for (const auto& [at, size] : sent_) {
        if (at > time - 1) bits += size;
    }
    return bits;
}

void RateControl::encoded(std::size_t bytes, bool sent) {
    const double bits = static_cast<double>(bytes) * 8;
    lastBits_ = bits;
    if (sent) {
        fullness_ += bits;
        const double at = lastTime_.value_or(0);
        while (!sent_.empty() && sent_.front().first <= at - 1) sent_.pop_front();
        sent_.emplace_back(at, bits);
    }
    // Screens change character quickly: what the last frame showed counts as much as the past.
    const double observed = bits / blocks_ * std::exp2((quantizer_ - reference) / 6.0);
    double& model = model_[refinement_ ? 2 : keyFrame_ ? 0 : 1];
    if (keyFrame_ && !refinement_) keyFrameLearnt_ = true;
    model = std::max(1.0, 0.5 * model + 0.5 * observed);
}

void RateControl::setRate(int bitsPerSecond, double framesPerSecond, double depth) {
    bitsPerSecond_ = std::max(1, bitsPerSecond);
    perFrame_ = bitsPerSecond_ / std::max(1.0, framesPerSecond);
    capacity_ = bitsPerSecond_ * std::clamp(depth, 0.1, 1.0);
}

}  // namespace rh
