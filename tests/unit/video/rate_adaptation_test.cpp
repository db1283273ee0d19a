#include "video/rate_adaptation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace rh {
namespace {

// A path from the host to the controller and back, as the host's frames cross it: one bottleneck
// of `bitsPerSecond` whose queue (the socket buffers before it, the router's at it) holds
// whatever waits, `roundTrip` seconds of propagation, up to `jitter` seconds more on each way
// out (frames stay in order, as on TCP), and a time the bottleneck carries nothing.
struct Link {
    double bitsPerSecond = 0;
    double roundTrip = 0;
    double jitter = 0;
    std::optional<std::pair<double, double>> outage;
    // From then on the bottleneck carries this instead.
    std::optional<std::pair<double, double>> changeTo;
};

// A screen that never stops moving, captured, encoded and sent as the capture does it: a frame at
// each slot of the target's interval when a credit is free, of the size the target's bit rate
// gives it (give or take, as a real encoder's are), larger for a key frame; the controller
// acknowledges each as it has decoded it. Key frames are `keyFactor` times larger (pictures of
// the image modes are alike: 1).
class Simulation {
public:
    struct Delivered {
        double takenAt;
        double arrivedAt;
        bool keyFrame;
    };

    Simulation(RateAdaptation adaptation, Link link, int window,
               std::function<double(const StreamTarget&)> bytes, double keyFactor = 4)
        : adaptation_(std::move(adaptation)),
          link_(link),
          credits_(window),
          bytes_(std::move(bytes)),
          keyFactor_(keyFactor) {}

    void runUntil(double end) {
        for (; now_ < end; now_ += 0.001) {
            while (!acks_.empty() && acks_.begin()->first <= now_) {
                adaptation_.acknowledged(acks_.begin()->second, acks_.begin()->first);
                acks_.erase(acks_.begin());
                ++credits_;
            }
            targets.push_back({now_, adaptation_.target()});
            if (credits_ > 0 &&
                (!lastTaken_ || now_ - *lastTaken_ >= adaptation_.target().frameInterval - 1e-9)) {
                send();
            }
        }
    }

    // Of the frames taken from `from` to `to`: seconds from taken to arrived, at `rank` (0 to 1).
    double latency(double from, double to, double rank) const {
        std::vector<double> ages;
        for (const auto& frame : delivered) {
            if (frame.takenAt >= from && frame.takenAt < to) ages.push_back(frame.arrivedAt - frame.takenAt);
        }
        if (ages.empty()) return 1e9;
        std::sort(ages.begin(), ages.end());
        return ages[std::min(ages.size() - 1, static_cast<std::size_t>(rank * ages.size()))];
    }
    double framesPerSecond(double from, double to) const {
        return std::count_if(
                   delivered.begin(), delivered.end(),
                   [&](const Delivered& frame) { return frame.arrivedAt >= from && frame.arrivedAt < to; }) /
               (to - from);
    }

    std::vector<Delivered> delivered;
    std::vector<std::pair<double, StreamTarget>> targets;
    // Frames are this much larger or smaller than their share, at random.
    double sizeSpread = 0.4;
    // A key frame every this many frames besides the first (none when 0), as encoders insert them.
    std::uint64_t keyEvery = 0;

private:
    void send() {
        --credits_;
        lastTaken_ = now_;
        const bool key = delivered.empty() || adaptation_.takeKeyFrameRequest() ||
                         (keyEvery != 0 && sequence_ % keyEvery == keyEvery - 1);
        const double noise = std::uniform_real_distribution<double>(1 - sizeSpread, 1 + sizeSpread)(random_);
        const double bytes = std::max(1500.0, bytes_(adaptation_.target()) * noise * (key ? keyFactor_ : 1));
        adaptation_.sent(++sequence_, static_cast<std::size_t>(bytes), now_);

        double rate = link_.bitsPerSecond;
        if (link_.changeTo && now_ >= link_.changeTo->first) rate = link_.changeTo->second;
        double start = std::max(now_, bottleneckFreeAt_);
        double finish = start + bytes * 8 / rate;
        if (link_.outage && finish > link_.outage->first && start < link_.outage->second) {
            finish += link_.outage->second - std::max(start, link_.outage->first);
        }
        bottleneckFreeAt_ = finish;
        const double jitter = std::uniform_real_distribution<double>(0, link_.jitter)(random_);
        arrivedAt_ = std::max(arrivedAt_, finish + link_.roundTrip / 2 + jitter);
        // The controller decodes, then acknowledges.
        const double ackAt = arrivedAt_ + 0.005 + link_.roundTrip / 2;
        acks_.emplace(std::max(ackAt, acks_.empty() ? 0.0 : acks_.rbegin()->first), sequence_);
        delivered.push_back({now_, arrivedAt_, key});
    }

    RateAdaptation adaptation_;
    Link link_;
    int credits_;
    std::function<double(const StreamTarget&)> bytes_;
    double keyFactor_;
    std::mt19937 random_{26};
    double now_ = 0;
    std::optional<double> lastTaken_;
    std::uint64_t sequence_ = 0;
    double bottleneckFreeAt_ = 0;
    double arrivedAt_ = 0;
    std::multimap<double, std::uint64_t> acks_;
};

double videoFrameBytes(const StreamTarget& target) {
    return target.bitsPerSecond * target.frameInterval / 8;
}

struct PathCase {
    std::string name;
    StreamQuality quality;
    Link link;
    // What a person would see, from 10 s on (outside an outage): bounds on the age of the picture
    // at its arrival, median and 99th percentile, and the least frame rate; whether the stream
    // stays exactly as negotiated.
    double medianAge;
    double worstAge;
    double leastFramesPerSecond;
    bool unchanged;
    // Key frames `keyFactor` times their share every `keyEvery` frames (none when 0).
    std::uint64_t keyEvery = 0;
    double keyFactor = 4;
    // The least average bit rate from 10 s on: the link is used, not only spared.
    double leastBitsPerSecond = 0;
};

void PrintTo(const PathCase& path, std::ostream* out) {
    *out << path.name;
}

class RateAdaptationPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RateAdaptationPathTest, KeepsThePictureFreshWithinTheNegotiatedCeiling) {
    const PathCase& path = GetParam();
    Simulation simulation(RateAdaptation::video(path.quality), path.link, videoWindow, videoFrameBytes,
                          path.keyFactor);
    simulation.keyEvery = path.keyEvery;
    simulation.runUntil(60);

    const StreamSettings& ceiling = settings(path.quality);
    for (const auto& [at, target] : simulation.targets) {
        ASSERT_LE(target.bitsPerSecond, ceiling.bitRate) << "at " << at;
        ASSERT_GE(target.frameInterval, ceiling.videoPacingInterval - 1e-12) << "at " << at;
        if (path.unchanged) {
            ASSERT_EQ(target.bitsPerSecond, ceiling.bitRate) << "at " << at;
            ASSERT_EQ(target.frameInterval, ceiling.videoPacingInterval) << "at " << at;
        }
    }
    double bits = 0;
    std::size_t counted = 0;
    for (const auto& [at, target] : simulation.targets) {
        if (at < 10) continue;
        bits += target.bitsPerSecond;
        ++counted;
    }
    EXPECT_GE(bits / static_cast<double>(counted), path.leastBitsPerSecond);
    // Measured in the stretches the link carries something, from 10 s on.
    std::vector<std::pair<double, double>> stretches = {{10, 60}};
    if (path.link.outage) stretches = {{10, path.link.outage->first - 1}, {path.link.outage->second + 1, 60}};
    for (const auto& [from, to] : stretches) {
        SCOPED_TRACE(std::to_string(from) + " s to " + std::to_string(to) + " s");
        EXPECT_LE(simulation.latency(from, to, 0.5), path.medianAge);
        EXPECT_LE(simulation.latency(from, to, 0.99), path.worstAge);
        EXPECT_LT(simulation.latency(from, to, 1.0), 1.0) << "no frame older than a second";
        EXPECT_GE(simulation.framesPerSecond(from, to), path.leastFramesPerSecond);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RateAdaptationPathTest,
    ::testing::Values(
        PathCase{"fast", StreamQuality::hd, {10e6, 0.02}, 0.06, 0.1, 14, true},
        // A key frame of ten frames' worth every ten seconds takes 100 ms to cross: a burst the
        // path carries, not a queue.
        PathCase{"fastWithKeyFrames", StreamQuality::hd, {10e6, 0.02}, 0.06, 0.15, 14, true, 150, 10},
        PathCase{"smoothOnAMegabit", StreamQuality::smooth, {1e6, 0.1}, 0.15, 0.25, 19, true},
        PathCase{"megabit", StreamQuality::hd, {1e6, 0.1}, 0.25, 0.6, 8, false, 0, 4, 0.6e6},
        PathCase{"slow", StreamQuality::hd, {400e3, 0.15}, 0.5, 0.9, 5, false},
        PathCase{"jitter", StreamQuality::hd, {2e6, 0.06, 0.04}, 0.2, 0.4, 12, false},
        PathCase{"drop", StreamQuality::hd, {2e6, 0.06, 0, std::pair{20.0, 23.0}}, 0.2, 0.5, 12, false}),
    [](const ::testing::TestParamInfo<PathCase>& entry) { return entry.param.name; });

TEST(RateAdaptationTest, AfterAnOutageTheFirstFrameIsAKeyFrameAndThePictureIsLiveWithinASecond) {
    const double back = 23;
    Simulation simulation(RateAdaptation::video(StreamQuality::hd), {1e6, 0.1, 0, std::pair{20.0, back}},
                          videoWindow, videoFrameBytes);
    simulation.runUntil(40);

    const auto firstAfter = std::find_if(simulation.delivered.begin(), simulation.delivered.end(),
                                         [&](const auto& frame) { return frame.takenAt > back; });
    ASSERT_NE(firstAfter, simulation.delivered.end());
    EXPECT_TRUE(firstAfter->keyFrame) << "a picture to start from, not the deltas that waited";
    EXPECT_LE(firstAfter->arrivedAt, back + 1);
    EXPECT_EQ(std::count_if(simulation.delivered.begin(), simulation.delivered.end(),
                            [](const auto& frame) { return frame.keyFrame; }),
              2)
        << "the first frame and the one after the outage";
    EXPECT_LT(simulation.latency(back + 1, 40, 1.0), 0.7);
}

TEST(RateAdaptationTest, ClimbsBackToTheCeilingWhenTheLinkClears) {
    Link link{500e3, 0.1};
    link.changeTo = std::pair{20.0, 20e6};
    Simulation simulation(RateAdaptation::video(StreamQuality::hd), link, videoWindow, videoFrameBytes);
    simulation.runUntil(60);

    const auto at = [&](double time) {
        return std::find_if(simulation.targets.begin(), simulation.targets.end(),
                            [&](const auto& entry) { return entry.first >= time; })
            ->second;
    };
    EXPECT_LT(at(19).bitsPerSecond, 600e3);
    EXPECT_GT(at(19).frameInterval, 1.0 / 15) << "below the floor of bits per frame, fewer frames";
    EXPECT_EQ(at(45).bitsPerSecond, 1.5e6);
    EXPECT_EQ(at(45).frameInterval, 1.0 / 15);
}

// A screen worth a little more than the path carries (640 kbit/s on 500), whose first key frame
// takes seconds: every frame queues behind it from the start, no round trip shows the empty path,
// but the window of frames stays full.
TEST(RateAdaptationTest, AQueueStandingFromTheStartIsFound) {
    const auto screen = [](const StreamTarget& target) { return std::min(5300.0, videoFrameBytes(target)); };
    Simulation simulation(RateAdaptation::video(StreamQuality::hd), {500e3, 0.15}, videoWindow, screen, 30);
    simulation.sizeSpread = 0;
    simulation.runUntil(40);
    EXPECT_LE(simulation.latency(10, 40, 0.5), 0.25);
    EXPECT_LE(simulation.latency(10, 40, 0.99), 0.5);
    EXPECT_GE(simulation.framesPerSecond(10, 40), 8);
    EXPECT_EQ(std::count_if(simulation.delivered.begin(), simulation.delivered.end(),
                            [](const auto& frame) { return frame.keyFrame; }),
              1)
        << "a slow path is no outage: no key frame follows the first";
}

// A screen that changes little (2 KB a frame) on a fast link whose controller stops for 300 ms
// (a busy tab): the acknowledgements come late, but the stream sent far less than the link
// carries, and the frame rate is kept.
TEST(RateAdaptationTest, AMomentaryPauseOfALightStreamCostsNoFrames) {
    Simulation simulation(RateAdaptation::video(StreamQuality::hd), {20e6, 0.02, 0, std::pair{10.0, 10.3}},
                          videoWindow, [](const StreamTarget&) { return 2000.0; });
    simulation.runUntil(30);
    for (const auto& [at, target] : simulation.targets) {
        ASSERT_EQ(target.frameInterval, 1.0 / 15) << "at " << at;
    }
    EXPECT_EQ(simulation.targets.back().second.bitsPerSecond, 1.5e6);
}

// Pictures of a screen whose JPEG at quality 75 takes 40 KB; lower qualities take less.
double pictureBytes(const StreamTarget& target) {
    return 40000 * (0.3 + 0.7 * (target.jpegQuality - 30) / 45.0);
}

TEST(RateAdaptationTest, PicturesLoseQualityBeforeTheirRateAndRegainBoth) {
    Link link{1e6, 0.1};
    link.changeTo = std::pair{30.0, 50e6};
    Simulation simulation(RateAdaptation::images(), link, 1, pictureBytes, 1);
    simulation.runUntil(50);

    bool lowered = false;
    for (const auto& [at, target] : simulation.targets) {
        if (target.frameInterval > imageCaptureInterval) {
            ASSERT_EQ(target.jpegQuality, 30) << "at " << at << ": the rate falls only at the lowest quality";
            lowered = true;
        }
        ASSERT_GE(target.frameInterval, imageCaptureInterval);
    }
    EXPECT_TRUE(lowered);
    EXPECT_EQ(simulation.targets.back().second.jpegQuality, 75);
    EXPECT_EQ(simulation.targets.back().second.frameInterval, imageCaptureInterval);
    EXPECT_LT(simulation.latency(10, 30, 0.99), 0.6);
}

TEST(RateAdaptationTest, PicturesKeepTheirQualityOnAFarPathThatCarriesThem) {
    Simulation simulation(RateAdaptation::images(), {20e6, 0.25}, 1, pictureBytes, 1);
    simulation.runUntil(60);

    const auto atBest = std::count_if(simulation.targets.begin(), simulation.targets.end(),
                                      [](const auto& entry) { return entry.second.jpegQuality == 75; });
    EXPECT_GT(atBest, 0.9 * static_cast<double>(simulation.targets.size()))
        << "a coarser picture would come back no sooner";
    EXPECT_EQ(simulation.targets.back().second.frameInterval, imageCaptureInterval);
}

TEST(RateAdaptationTest, StatsShowTheRoundTripAndTheTargetAgainstTheCeiling) {
    RateAdaptation adaptation = RateAdaptation::video(StreamQuality::smooth);
    EXPECT_EQ(adaptation.stats().roundTripMs, 0);
    adaptation.sent(1, 5000, 1.0);
    adaptation.acknowledged(7, 1.05);  // not sent: nothing learnt
    EXPECT_EQ(adaptation.stats().roundTripMs, 0);
    adaptation.acknowledged(1, 1.08);
    const StreamStats stats = adaptation.stats();
    EXPECT_NEAR(stats.roundTripMs, 80, 1e-9);
    EXPECT_EQ(stats.bitsPerSecond, 600000);
    EXPECT_EQ(stats.framesPerSecond, 20);
    EXPECT_EQ(stats.ceilingBitsPerSecond, 600000);
    EXPECT_EQ(stats.ceilingFramesPerSecond, 20);
}

}  // namespace
}  // namespace rh
