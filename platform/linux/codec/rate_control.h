#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace rh {

// Chooses the quantizer of each frame of a real-time stream so that it keeps to an average bit
// rate, from what the capture knows: how many macroblocks of the frame changed.
//
// A bucket one second of the rate deep drains with time and fills with every frame; each frame
// may spend its share of the rate plus half of what the bucket has to spare, and never more than
// half of the room left in it, but always half its share. The size of a frame is predicted as its changed
// macroblocks times the bits one macroblock took at a reference quantizer in the frames so far (kept apart
// for key frames and the others), halved for every 6 quantizer steps above it, as in H.264. A frame that
// turns out larger than predicted overfills the bucket, and the frames after it pay.
class RateControl {
public:
    static constexpr int lowest = 18;   // finer costs bits the eye does not see on a screen
    static constexpr int highest = 51;  // H.264's coarsest

    RateControl(int bitsPerSecond, int framesPerSecond);

    // The quantizer for a frame at `time` seconds that changes `changedBlocks` macroblocks (all
    // of them for a key frame). Time that goes backwards counts as none.
    int quantizer(double time, int changedBlocks, bool keyFrame);
    // How many of `blocks` macroblocks a refinement frame at `time` may code again at `quantizer`
    // (a still picture coded anew where it was coarser): as many as the frame's share predicts,
    // by its own measure of refined macroblocks, at least one. The frame is then the one in progress.
    // Refinement spends only what the stream leaves: it never lifts the frames of any one second
    // above the rate.
    int refinementBlocks(double time, int quantizer, int blocks);
    // Whether a refinement frame at `time` could code one macroblock at `quantizer` without the
    // frames of the second up to it going above the rate.
    bool refinementFits(double time, int quantizer) const;
    // What the frame of the last quantizer() or refinementBlocks() took; `sent` false for a frame thrown
    // away, which teaches the prediction without filling the bucket.
    void encoded(std::size_t bytes, bool sent = true);
    // A new average and frame rate from the next frame on, with a bucket `depth` seconds of the
    // rate deep (a path that carries no more than the rate turns every burst into delay). What
    // the bucket holds and what the frames so far taught the prediction stay: a bucket over the
    // new depth is paid back as any overfilled one.
    void setRate(int bitsPerSecond, double framesPerSecond, double depth = 1);

    double fullness() const { return fullness_; }  // bits in the bucket after the last frame
    double capacity() const { return capacity_; }
    // Whether the last frame wanted a quantizer coarser than the coarsest while the bucket was
    // full: the content costs more than the rate allows even so.
    bool saturated() const { return saturated_; }
    // Whether the last frame cost more than its share of the rate at the coarsest quantizer, with
    // the bucket already a whole depth past full: waiting a second longer to be sure that the
    // content is beyond reach would send seconds of the rate at once.
    bool overrun() const {
        return quantizer_ == highest && lastBits_ > perFrame_ && fullness_ >= 2 * capacity_;
    }

private:
    static constexpr int reference = 26;

    // Bits of the frames sent in the second up to `time`.
    double sentWithin(double time) const;

    double bitsPerSecond_;
    double perFrame_;
    double capacity_;
    double fullness_ = 0;
    std::optional<double> lastTime_;
    std::deque<std::pair<double, double>> sent_;  // time and bits of the frames of the last second
    // Bits per changed macroblock at the reference quantizer: key frames, the others, then
    // macroblocks refined.
    double model_[3];
    // The frame in progress.
    int quantizer_ = reference;
    int blocks_ = 1;
    double lastBits_ = 0;
    bool keyFrame_ = true;
    bool keyFrameLearnt_ = false;  // a key frame was encoded: the prediction knows what one costs
    bool refinement_ = false;
    bool saturated_ = false;
};

}  // namespace rh
