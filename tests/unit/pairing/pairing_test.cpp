#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "texts/host_error.h"

namespace rh {
namespace {

using nlohmann::json;

// A freshly accepted message: the caller's members are present and must be ignored here.
json accepted(json negotiation) {
    json message = {{"type", "accepted"}, {"offer", std::string(32, 'a')}, {"control", true}};
    message.update(negotiation);
    return message;
}

TEST(ConfigureStreamTest, AcceptedCombinations) {
    struct Case {
        const char* name;
        json negotiation;
        bool frameAck, video;
        StreamQuality quality;
    };
    const Case cases[] = {
        {"no negotiation keys", json::object(), false, false, StreamQuality::hd},
        {"frameAck", {{"frameAck", true}}, true, false, StreamQuality::hd},
        {"frameAck false", {{"frameAck", false}}, false, false, StreamQuality::hd},
        {"frameAck hd", {{"frameAck", true}, {"streamQuality", "hd"}}, true, false, StreamQuality::hd},
        {"frameAck smooth",
         {{"frameAck", true}, {"streamQuality", "smooth"}},
         true,
         false,
         StreamQuality::smooth},
        {"smooth alone", {{"streamQuality", "smooth"}}, false, false, StreamQuality::smooth},
        {"video hd",
         {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
         true,
         true,
         StreamQuality::hd},
        {"video smooth",
         {{"frameAck", true}, {"streamQuality", "smooth"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
         true,
         true,
         StreamQuality::smooth},
        {"video window 6.0",
         {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6.0}},
         true,
         true,
         StreamQuality::hd},
    };
    for (const auto& c : cases) {
        Pairing pairing;
        // Start from the opposite of each expectation so that every field must be written.
        pairing.frameAck = !c.frameAck;
        pairing.video = !c.video;
        pairing.quality = c.quality == StreamQuality::hd ? StreamQuality::smooth : StreamQuality::hd;
        ASSERT_NO_THROW(pairing.configureStream(accepted(c.negotiation))) << c.name;
        EXPECT_EQ(pairing.frameAck, c.frameAck) << c.name;
        EXPECT_EQ(pairing.video, c.video) << c.name;
        EXPECT_EQ(pairing.quality, c.quality) << c.name;
    }
}

TEST(ConfigureStreamTest, RefusalsNameTheirCheckAndLeaveThePairingUntouched) {
    const std::string ackInvalid = "画面确认协商无效。";
    const std::string qualityInvalid = "画面清晰度协商无效。";
    const std::string videoInvalid = "视频协商参数无效。";
    const std::string videoIncomplete = "视频协商不完整。";
    const json video = {
        {"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}};
    const auto without = [&](const char* key) {
        json changed = video;
        changed.erase(key);
        return changed;
    };
    const auto with = [&](const char* key, json value) {
        json changed = video;
        changed[key] = value;
        return changed;
    };
    struct Case {
        const char* name;
        json negotiation;
        std::string text;
    };
    const Case cases[] = {
        {"streamQuality tiny", {{"streamQuality", "tiny"}}, qualityInvalid},
        {"streamQuality HD", {{"streamQuality", "HD"}}, qualityInvalid},
        {"streamQuality true", {{"streamQuality", true}}, qualityInvalid},
        {"streamQuality null", {{"streamQuality", nullptr}}, qualityInvalid},
        {"streamQuality 1", {{"streamQuality", 1}}, qualityInvalid},
        {"frameAck 1", {{"frameAck", 1}}, ackInvalid},
        {"frameAck 0", {{"frameAck", 0}}, ackInvalid},
        {"frameAck \"true\"", {{"frameAck", "true"}}, ackInvalid},
        {"frameAck null", {{"frameAck", nullptr}}, ackInvalid},
        {"frameAck checked before quality", {{"frameAck", 1}, {"streamQuality", "tiny"}}, ackInvalid},
        {"videoWindow 6 alone", {{"videoWindow", 6}}, videoIncomplete},
        {"videoWindow without codec", without("videoCodec"), videoIncomplete},
        {"no streamQuality", without("streamQuality"), videoInvalid},
        {"no videoWindow", without("videoWindow"), videoInvalid},
        {"videoWindow true", with("videoWindow", true), videoInvalid},
        {"videoWindow 3", with("videoWindow", 3), videoInvalid},
        {"videoWindow 7", with("videoWindow", 7), videoInvalid},
        {"videoWindow 6.5", with("videoWindow", 6.5), videoInvalid},
        {"videoWindow \"6\"", with("videoWindow", "6"), videoInvalid},
        {"frameAck false", with("frameAck", false), videoInvalid},
        {"no frameAck", without("frameAck"), videoInvalid},
        {"videoCodec unsupported", with("videoCodec", "unsupported"), videoInvalid},
        {"videoCodec null", with("videoCodec", nullptr), videoInvalid},
        {"bad quality before video", with("streamQuality", "tiny"), qualityInvalid},
    };
    for (const auto& c : cases) {
        Pairing pairing;
        pairing.offer = std::string(32, 'a');
        pairing.frameAck = true;
        pairing.video = true;
        pairing.quality = StreamQuality::smooth;
        const Pairing before = pairing;
        try {
            pairing.configureStream(accepted(c.negotiation));
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const HostError& error) {
            EXPECT_EQ(error.message(), c.text) << c.name;
        }
        EXPECT_EQ(pairing, before) << c.name;
    }
}

class AcknowledgeVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        pairing.offer = "current";
        pairing.frameAck = true;
        pairing.video = true;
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
