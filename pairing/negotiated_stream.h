#pragma once

#include "video/stream_quality.h"

namespace rh {

// What the relay's acceptance settled for one pairing's picture.
struct NegotiatedStream {
    bool frameAck = false;  // the controller acknowledges frames
    bool video = false;     // H.264 video rather than JPEG pictures
    StreamQuality quality = StreamQuality::hd;
    bool operator==(const NegotiatedStream&) const = default;
};

}  // namespace rh
