#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rh {

// What one stream has sent and what the controller still owes for it. A plain value.
struct StreamProgress {
    struct PendingVideo {
        std::uint64_t sequence = 0;
        double sentAt = 0;
        bool operator==(const PendingVideo&) const = default;
    };

    bool videoConfigured = false;
    std::uint64_t frameSequence = 0;           // the last number given out
    std::optional<std::uint64_t> pendingFrame;  // image mode: the picture not yet acknowledged
    std::vector<PendingVideo> videoPending;     // video mode: frames not yet acknowledged, oldest first

    // Video mode: the controller has handled frame `sequence`, and with it every older pending
    // frame. Removes them and answers how many were removed; 0 for a number not pending.
    std::size_t acknowledgeVideo(std::uint64_t sequence);
    // Image mode with acknowledgements: the controller has handled picture `sequence`. Clears the
    // pending picture and answers true only when it is that one.
    bool acknowledgeImage(std::uint64_t sequence);

    bool operator==(const StreamProgress&) const = default;
};

}  // namespace rh
