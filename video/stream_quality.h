#pragma once

namespace rh {

// The picture quality a controller asked for; raw values "hd" and "smooth" travel on the wire.
enum class StreamQuality { hd, smooth };

}  // namespace rh
