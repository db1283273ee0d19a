#pragma once

#include <optional>
#include <string_view>

#include "protocol/wire.h"

namespace rh {

// The picture quality a controller asked for; raw values "hd" and "smooth" travel on the wire.
// `hd` is the quality wherever none was negotiated.
enum class StreamQuality { hd, smooth };

// The wire name of a quality.
std::string_view rawValue(StreamQuality quality);
// Exact, case-sensitive: any text other than "hd" or "smooth" gives nothing.
std::optional<StreamQuality> streamQuality(std::string_view raw);

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The capture size for a display of the given size: scaled down (never up) so that the longer
// side fits the quality's limit, each side even and at least 2. Defined for any input, including
// zero and negative sizes.
PictureSize dimensions(StreamQuality quality, int width, int height);

// What the quality decides beyond the picture size.
struct StreamSettings {
    int longestSide;              // capture picture, at most
    double videoCaptureInterval;  // shortest interval between captured pictures in video mode
    double videoPacingInterval;   // shortest interval between two encodes
    int bitRate;                  // encoder average, bits per second
    int frameRate;                // encoder's expected frames per second
    int maxKeyFrameInterval;      // frames
};
const StreamSettings& settings(StreamQuality quality);

// Image modes capture at this interval whatever the quality.
inline constexpr double imageCaptureInterval = 1.0 / 8;

// The host's fixed video window: at most this many video frames are unacknowledged. A controller
// that proposes another window is refused rather than adapted to.
inline constexpr int videoWindow = wire::videoWindow;

}  // namespace rh
