/*
 * Checks how Pairing::acknowledgeVideo releases pending video frames. The fixture fills a pairing
 * with six of them; the tests acknowledge by offer and sequence number and compare the returned
 * count with what stays pending. An acknowledgement also covers the earlier frames, and it has an
 * effect only for the current offer, a number still pending, and a pairing with both video and
 * frameAck set.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rh {
namespace {

class AcknowledgeVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        pairing.offer = "current";
        pairing.frameAck = true;
        pairing.video = true;
        // Frame n gets the send time 9 + n, so frame 3 carries the 12.0 expected at the front once
        // frames 1 and 2 are released.
        for (std::uint64_t n = 1; n <= 6; ++n) {
            pairing.videoPending.push_back({n, 9.0 + static_cast<double>(n)});
        }
    }

    std::vector<std::uint64_t> pendingNumbers() const {
        std::vector<std::uint64_t> numbers;
        for (const auto& entry : pairing.videoPending) numbers.push_back(entry.sequence);
        return numbers;
    }

    Pairing pairing;
};

TEST_F(AcknowledgeVideoTest, ReleasesCumulativelyAndOnlyOnce) {
    EXPECT_EQ(pairing.acknowledgeVideo("old", 6), 0u);
    EXPECT_EQ(pairing.acknowledgeVideo("current", 7), 0u);
    EXPECT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));

    EXPECT_EQ(pairing.acknowledgeVideo("current", 2), 2u);
    ASSERT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    EXPECT_EQ(pairing.videoPending.front().sentAt, 12.0);

    EXPECT_EQ(pairing.acknowledgeVideo("current", 1), 0u);
    EXPECT_EQ(pairing.acknowledgeVideo("current", 2), 0u);
    EXPECT_EQ(pairing.acknowledgeVideo("current", 6), 4u);
    EXPECT_TRUE(pairing.videoPending.empty());
    EXPECT_EQ(pairing.acknowledgeVideo("current", 6), 0u);
}

TEST_F(AcknowledgeVideoTest, ReleasesNothingOutsideVideoWithAcknowledgement) {
    // One flag is set in each pass: frameAck alone, then video alone.
    for (const bool video : {false, true}) {
        Pairing other = pairing;
        other.video = video;
        other.frameAck = !video;
        EXPECT_EQ(other.acknowledgeVideo("current", 3), 0u);
        EXPECT_EQ(other.videoPending, pairing.videoPending);
    }
}

}  // namespace
}  // namespace rh
