/*
 * A bounded first-in, first-out queue that checks media only as entries leave, and a retry
 * schedule that stays at its longest delay.
 */
#include "relay/outbound_queue.h"

#include <algorithm>
#include <iterator>

namespace rh {

bool OutboundQueue::push(Entry entry) {
    if (entries_.size() >= limit) return false;
    entries_.push_back(std::move(entry));
    return true;
}

std::optional<OutboundQueue::Entry> OutboundQueue::next(const std::optional<std::string>& allowedMedia) {
    while (!entries_.empty()) {
        // The entry leaves before the media check, so discarded media also frees its place under
        // the limit.
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        // Media of a pairing that has ended is never sent.
        if (entry.mediaOffer && entry.mediaOffer != allowedMedia) continue;
        return entry;
    }
    return std::nullopt;
}

void OutboundQueue::purgeMedia() {
    std::erase_if(entries_, [](const Entry& entry) { return entry.mediaOffer.has_value(); });
}

int ReconnectSchedule::next() {
    static constexpr int delays[] = {1, 2, 4, 8, 15};
    constexpr int last = static_cast<int>(std::size(delays)) - 1;
    const int delay = delays[std::min(index_, last)];
    // From the fourth call on index_ stays at 4, so each later call returns 15.
    index_ = std::min(index_ + 1, last);
    return delay;
}

}  // namespace rh
