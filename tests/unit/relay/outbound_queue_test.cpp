/*
 * Tests the queue of messages waiting to be sent, and the schedule of reconnect delays. Control
 * entries carry no offer and leave in order whatever the pairing, while media entries carry the
 * offer they belong to and are dropped when it is not the one allowed.
 */
#include "relay/outbound_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rh {
namespace {

OutboundQueue::Entry control(const std::string& name) {
    return {WebSocketMessage{WebSocketMessage::Kind::text, name}, std::nullopt, nullptr};
}
OutboundQueue::Entry media(const std::string& name, const std::string& offer) {
    return {WebSocketMessage{WebSocketMessage::Kind::binary, name}, offer, nullptr};
}
// Each call to next removes what it returns, so the queue is empty afterwards and can be filled
// again for the next check.
std::vector<std::string> drain(OutboundQueue& queue, const std::optional<std::string>& allowed) {
    std::vector<std::string> out;
    while (auto entry = queue.next(allowed)) out.push_back(entry->message.data);
    return out;
}

TEST(OutboundQueue, HoldsEightWaitingEntriesInOrder) {
    OutboundQueue queue;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.push(control(std::to_string(i))));
    // A full queue refuses the new entry and keeps the eight it has; nothing older is pushed out.
    EXPECT_FALSE(queue.push(control("ninth")));
    EXPECT_EQ(queue.size(), 8u);
    EXPECT_EQ(drain(queue, std::nullopt), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

TEST(OutboundQueue, DiscardsMediaOfOtherPairingsAndPurgesMediaOnly) {
    OutboundQueue queue;
    queue.push(media("old frame", "old"));
    queue.push(control("refusal"));
    queue.push(media("frame", "current"));
    // The stale frame at the head is skipped without blocking what waits behind it.
    EXPECT_EQ(drain(queue, std::string("current")), (std::vector<std::string>{"refusal", "frame"}));

    queue.push(media("frame", "current"));
    queue.push(control("consent"));
    queue.push(media("config", "current"));
    queue.purgeMedia();
    EXPECT_EQ(drain(queue, std::string("current")), (std::vector<std::string>{"consent"}));
    queue.push(media("frame", "current"));
    EXPECT_EQ(drain(queue, std::nullopt), std::vector<std::string>{}) << "no pairing: no media";
}

TEST(ReconnectSchedule, GrowsToFifteenSecondsAndStartsOverWhenReset) {
    ReconnectSchedule schedule;
    EXPECT_FALSE(schedule.retrying());
    std::vector<int> delays;
    // Asking for a delay also moves the schedule on, so six calls give the whole series.
    for (int i = 0; i < 6; ++i) delays.push_back(schedule.next());
    EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 15, 15}));
    EXPECT_TRUE(schedule.retrying());
    schedule.reset();
    EXPECT_FALSE(schedule.retrying());
    EXPECT_EQ(schedule.next(), 1);
}

}  // namespace
}  // namespace rh
