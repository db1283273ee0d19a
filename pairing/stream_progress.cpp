/*
 * Settles acknowledgements against what was sent, cumulatively for video and singly for images.
 */
#include "pairing/stream_progress.h"

#include <algorithm>

namespace rh {

std::size_t StreamProgress::acknowledgeVideo(std::uint64_t sequence) {
    const auto found = std::find_if(videoPending.begin(), videoPending.end(),
                                    [&](const PendingVideo& entry) { return entry.sequence == sequence; });
    if (found == videoPending.end()) return 0;
    // Counts the named frame too: with 4, 5 and 6 pending, 5 is at index 1, so 2 are released.
    const auto released = static_cast<std::size_t>(found - videoPending.begin()) + 1;
    videoPending.erase(videoPending.begin(), found + 1);
    return released;
}

bool StreamProgress::acknowledgeImage(std::uint64_t sequence) {
    if (pendingFrame != sequence) return false;
    pendingFrame.reset();
    return true;
}

}  // namespace rh
