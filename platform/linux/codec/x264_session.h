#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/compression_session.h"

namespace rh {

// How x264 encodes. The defaults are the host's, chosen by measured quality per CPU time on
// screen content at the hd settings (bench/stream_bench.cpp): the fastest preset, with the wide
// motion search that finds scrolled text, one thread, and a quantizer per frame from RateControl.
// (Deblocking costs about a millisecond a frame at 1080p and buys 0.0002 of SSIM there.)
struct X264Tuning {
    std::string preset = "ultrafast";
    // x264 options over the preset, by the names of x264_param_parse().
    std::vector<std::pair<std::string, std::string>> options = {{"me", "umh"}, {"merange", "32"}};
    // 1: on the caller's thread; more: x264's slice threads.
    int threads = 1;
    // false: x264's own average bit rate control with a one-second buffer.
    bool quantizerPerFrame = true;
};

// Real-time H.264 sessions on libx264 (x264 headers stay inside the implementation).
//
// Each session encodes synchronously on the caller's thread: with the real-time setting there is
// no lookahead and no frame reordering, so every frame comes out of the call that submitted it.
// Frames carry 4-byte length-prefixed slice NAL units only, copied once from x264's output into
// the frame's buffer behind the headroom; the SPS and PPS travel out of band in the frame's
// decoder configuration record. x264 reads an I420 picture's own planes; a BGRX picture is
// converted into planes the session keeps, only where a numbered picture says it changed
// (PixelBuffer::serial and ::changed) when the planes hold the picture before it. Either way x264
// analyses only the macroblocks that changed.
class X264SessionFactory final : public CompressionSessionFactory {
public:
    explicit X264SessionFactory(X264Tuning tuning = {});
    Created create(const CompressionSettings& settings) override;

private:
    X264Tuning tuning_;
};

}  // namespace rh
