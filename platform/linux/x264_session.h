#pragma once

#include "platform/compression_session.h"

namespace rh {

// Real-time H.264 sessions on libx264 (x264 headers stay inside the implementation).
//
// Each session encodes synchronously on the caller's thread: with the real-time property set
// there is no lookahead and no frame reordering, so every frame's handler runs before
// encodeFrame returns. Samples carry 4-byte length-prefixed slice NAL units only; the SPS and
// PPS travel out of band in the sample's decoder configuration record.
class X264SessionFactory final : public CompressionSessionFactory {
public:
    Created create(int width, int height, SourcePixelFormat format) override;
};

}  // namespace rh
