#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "video/stream_quality.h"

namespace rh {

// What the capture should make of the next pictures.
struct StreamTarget {
    double bitsPerSecond = 0;  // the encoder's average
    double frameInterval = 0;  // seconds between two encodes, at least
    int jpegQuality = 0;       // image modes: the quality factor to try first; 0 in video mode
    bool operator==(const StreamTarget&) const = default;
};

// What the controller of a stream may want to see of it: the measured path and what is sent
// over it, against the negotiated ceiling.
struct StreamStats {
    double roundTripMs = 0;              // smoothed acknowledgement round trip; 0 before the first
    double throughputBitsPerSecond = 0;  // acknowledged bytes a second, recently; 0 when unknown
    double bitsPerSecond = 0;            // the target
    double framesPerSecond = 0;
    double ceilingBitsPerSecond = 0;  // none (0) in the image modes
    double ceilingFramesPerSecond = 0;
    int jpegQuality = 0;  // image modes only
    bool operator==(const StreamStats&) const = default;
};

// Adapts a stream to the path it crosses, from the frames sent and the controller's
// acknowledgements (each acknowledgement covers every older frame). A plain value on injected
// time (seconds of uptime).
//
// Video: a frame's round trip above the least one seen lately is the time it spent in queues.
// While that queuing delay stays high, or the whole window of frames waits for acknowledgements
// (a queue that never emptied hides from the least round trip), the bit rate falls to a little
// under the measured throughput (bytes acknowledged a second), which lets the queue drain; below
// a floor of bits per frame the frame rate falls too, so that each frame stays worth looking at.
// While the path is clear the rate climbs back step by step, slowly past the throughput at which
// the path last filled, never above the negotiated quality's bit rate and frame rate. A path that
// was out for a while (the oldest frame waited long for its acknowledgement, and what came back
// then is far less than the stream sends) asks for a key frame once the acknowledgements return,
// and its delays teach nothing.
//
// Image modes: one picture at a time; its round trip gives the rate the path carries. When a
// picture at the current quality takes longer than the capture interval, the quality factor
// steps down, as long as each step makes the round trip shorter (it does not on a far path), and
// only at the lowest one does the interval grow.
class RateAdaptation {
public:
    static RateAdaptation video(StreamQuality quality);
    static RateAdaptation images();

    // Frame `sequence` of `bytes` left at `at`. Numbers only grow.
    void sent(std::uint64_t sequence, std::size_t bytes, double at);
    // The controller handled frame `sequence` (and every older one) at `at`. Unknown numbers
    // change nothing.
    void acknowledged(std::uint64_t sequence, double at);

    const StreamTarget& target() const { return target_; }
    // Whether the next frame should be a key frame; asking clears it.
    bool takeKeyFrameRequest() { return std::exchange(keyFrameWanted_, false); }
    StreamStats stats() const;

    // Queuing delay above which the rate falls, below which it climbs.
    static constexpr double highDelay = 0.08;
    static constexpr double lowDelay = 0.03;
    // An acknowledgement this late (after the frame's send and the previous acknowledgement) ends
    // an outage.
    static constexpr double stallGap = 1.5;
    static constexpr int jpegQualities[] = {75, 65, 50, 40, 30};

private:
    struct Sent {
        std::uint64_t sequence;
        std::size_t bytes;
        double at;
    };
    struct Sample {
        double at;
        double value;
    };

    RateAdaptation(bool video, double ceilingBits, double ceilingInterval);
    void learnDelivery(double bitsPerSecond, double at);
    void adaptVideo(double rtt, std::size_t bytes, double at, bool windowFull);
    void adaptImages(std::size_t bytes, double rtt, double at);
    void retarget();
    std::optional<double> throughput() const;

    bool video_;
    double ceilingBits_;
    double ceilingInterval_;
    double rate_;
    StreamTarget target_;
    std::deque<Sent> pending_;
    std::deque<Sample> rtts_;   // the round trips of the last while, for their least
    std::deque<Sample> acked_;  // bytes acknowledged, by time
    std::optional<double> lastAckAt_;
    std::deque<Sample> deliveries_;  // rates the path was seen to carry lately, for the highest
    std::deque<double> delays_;      // the queuing delays of the last frames
    std::optional<double> smoothedRtt_;
    double lastDecisionAt_ = 0;
    double decreaseAllowedAt_ = 0;
    std::uint64_t lastSent_ = 0;
    std::uint64_t outageUpTo_ = 0;  // frames sent before an outage ended
    std::optional<Sample> filledAt_;  // the throughput at which the path last filled, and when
    bool keyFrameWanted_ = false;
    int qualityIndex_ = 0;
    std::array<std::optional<Sample>, std::size(jpegQualities)> levels_;  // round trips by quality
};

}  // namespace rh
