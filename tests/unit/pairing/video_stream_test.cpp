// Frame delivery of one pairing: the stream on a fake capture, a recording relay channel and the
// virtual clock; and the round trips it reports.
#include "pairing/video_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing/stream_stats.h"
#include "tests/support/fake_capture.h"
#include "tests/support/owner_text.h"
#include "tests/support/virtual_main_loop.h"

namespace rh::test {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const std::string kOffer(32, 'a');
// The fields are, in order, frameAck, video and quality; the bare image below leaves both flags
// off.
const NegotiatedStream kVideo{true, true, StreamQuality::hd};
const NegotiatedStream kAckedImage{true, false, StreamQuality::hd};
const NegotiatedStream kBareImage{};

// One NAL unit each: an IDR slice and a non-IDR slice, 4-byte length first.
const Bytes kKeyUnit = {0, 0, 0, 3, 0x65, 0x88, 0x84};
const Bytes kDeltaUnit = {0, 0, 0, 3, 0x41, 0x9A, 0x02};
// The low two bits of the fifth byte, 0xFF, hold the length size minus one: 3 means 4-byte
// lengths, which matches the two units above.
const Bytes kRecord = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1F};

// Filler between the JPEG start marker FF D8 and end marker FF D9. The size must be at least 4, or
// the two markers would overlap.
Bytes picture(std::size_t size = 6) {
    Bytes out(size, 0x11);
    out[0] = 0xFF;
    out[1] = 0xD8;
    out[size - 2] = 0xFF;
    out[size - 1] = 0xD9;
    return out;
}

// What the stream hands the relay, with the media completions the test runs as the relay would.
class RecordingChannel final : public RelayChannel, public MediaChannel {
public:
    // The completion in `sent` is stored and not run, so a test decides when, or whether, the
    // relay finishes a send.
    struct Media {
        WebSocketMessage message;
        std::string offer;
        std::function<void()> sent;
        double at = 0;  // the clock's uptime when handed over
    };
    explicit RecordingChannel(MainLoop& clock) : clock_(clock) {}
    void send(const json& message) override { control.push_back(message); }
    void sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent) override {
        sentMedia.push_back({std::move(message), offer, std::move(sent), clock_.uptime()});
    }
    // The "stream-stats" messages handed over, with their times.
    std::vector<std::pair<double, json>> streamStats() const {
        std::vector<std::pair<double, json>> out;
        for (const auto& m : sentMedia) {
            if (m.message.kind != WebSocketMessage::Kind::text) continue;
            // The object is not const, so a text message without a type reads as null here and is
            // skipped like one of another type.
            json message = json::parse(m.message.data);
            if (message["type"] == "stream-stats") out.emplace_back(m.at, std::move(message));
        }
        return out;
    }
    // The same records: the test's thread is the capture queue and the main thread at once.
    std::shared_ptr<MediaChannel> media() override { return {std::shared_ptr<void>(), this}; }
    void allowMedia(const std::string&) override {}
    void purgeMedia() override {}

    // The binary packets handed over since the last call.
    std::vector<Bytes> packets() {
        std::vector<Bytes> out;
        // `taken` survives between calls and also moves past text messages, so a later call starts
        // behind everything seen so far and returns only newer binary packets.
        for (; taken < sentMedia.size(); ++taken) {
            const auto& m = sentMedia[taken].message;
            if (m.kind == WebSocketMessage::Kind::binary) out.emplace_back(m.data.begin(), m.data.end());
        }
        return out;
    }
    std::vector<json> control;
    std::vector<Media> sentMedia;
    std::size_t taken = 0;

private:
    MainLoop& clock_;
};

// Keeps the two kinds of ending apart, so that a test can tell a failed stream from a broken
// connection. The lists keep growing when a test starts another stream; tests that go on to a
// second one clear them first where they compare the whole list.
class RecordingEvents final : public VideoStream::Events {
public:
    void streamFailed(const std::string& text) override { failed.push_back(text); }
    void streamBroken(const std::string& reason) override { broken.push_back(reason); }
    std::vector<std::string> failed;
    std::vector<std::string> broken;
};

// Drives one VideoStream at a time: frames enter through the fake capture, packets and completions
// are read from the channel, and time passes only when a test advances the loop. The members are
// public because the table in RefusedVideoFramesFailTheStream reaches them through a
// VideoStreamTest reference, which a test class derived from this one could not do with protected
// members.
class VideoStreamTest : public ::testing::Test {
public:
    // A stream of pairing kOffer in the negotiated mode, its capture started.
    void stream(const NegotiatedStream& negotiation, bool withControl = false) {
        // make() reads these two fields, so they are set first. It builds the new stream before
        // the assignment destroys the previous one, and capture() then gives the newest capture.
        negotiated = negotiation;
        control = withControl;
        make();
        capture().finishStart(true);
    }
    // A stream of pairing kOffer, as negotiated.
    void make() { subject = std::make_unique<VideoStream>(loop, captures, channel, kOffer, negotiated, control, events); }
    FakeCapture& capture() { return captures.last(); }
    void configure() { capture().configure(VideoConfiguration(kRecord, 64, 48)); }
    // A frame from the capture queue; what it makes the stream report arrives on the main thread.
    void frame(const Bytes& bytes, std::optional<bool> keyFrame) {
        capture().frame(bytes, keyFrame);
        loop.runPending();
    }
    std::vector<std::uint64_t> pending() const {
        std::vector<std::uint64_t> out;
        for (const auto& entry : subject->progress().videoPending) out.push_back(entry.sequence);
        return out;
    }
    // Key frame then delta frames until `count` are pending, each one second after the other.
    void sendVideoFrames(int count) {
        for (int i = 0; i < count; ++i) {
            if (i > 0) loop.advance(1);
            // frameSequence is 0 until the stream has numbered a frame, so only the very first
            // frame of a stream is sent as a key frame, even over several calls.
            const bool first = subject->progress().frameSequence == 0;
            frame(first ? kKeyUnit : kDeltaUnit, first);
        }
    }
    // Runs the relay's completion of media message `index`.
    void complete(std::size_t index) {
        // The completion is moved into a local before it runs, so it stays alive even if running
        // it makes the stream append to sentMedia. A message stored without a completion is passed
        // over, and an index out of range throws.
        auto sent = std::move(channel.sentMedia.at(index).sent);
        if (sent) sent();
    }

    // The order matters: members are destroyed in reverse, so the stream in `subject` goes first,
    // while the loop, captures, channel and events it was given still exist. The channel's media()
    // pointer owns nothing and depends on this too.
    VirtualMainLoop loop;
    FakeCaptureFactory captures{&loop};
    RecordingChannel channel{loop};
    RecordingEvents events;
    NegotiatedStream negotiated;
    bool control = false;
    std::unique_ptr<VideoStream> subject;
};

TEST_F(VideoStreamTest, StartsTheCaptureForTheNegotiatedStream) {
    struct Case {
        const char* name;
        NegotiatedStream negotiation;
        bool control;
        int creditLimit;
        bool showsCursor;
        double interval;
    };
    // Video gets six credits, images one. The cursor is left out of the capture only with control
    // on an acknowledged stream; the bare image keeps it even with control. The smooth quality
    // shortens the interval from 1/15 s to 0.05 s.
    const Case cases[] = {
        {"image", kBareImage, true, 1, true, 1.0 / 15},
        {"acked image, smooth, control", {true, false, StreamQuality::smooth}, true, 1, false, 0.05},
        {"video with control", kVideo, true, 6, false, 1.0 / 15},
        {"video view only", kVideo, false, 6, true, 1.0 / 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        negotiated = c.negotiation;
        control = c.control;
        make();
        const auto& settings = capture().settings;
        EXPECT_EQ(settings.frameAck, c.negotiation.frameAck);
        EXPECT_EQ(settings.video, c.negotiation.video);
        EXPECT_EQ(settings.quality, c.negotiation.quality);
        EXPECT_EQ(settings.creditLimit, c.creditLimit);
        EXPECT_EQ(settings.showsCursor, c.showsCursor);
        EXPECT_DOUBLE_EQ(settings.minimumInterval, c.interval);
        // make() is used here without finishStart, so the start has been requested while its
        // outcome is still open.
        EXPECT_TRUE(capture().startDone) << "started at once";
        // Taken before the reset, so the stop count is read from the same capture once the stream
        // is gone.
        auto& made = capture();
        subject.reset();
        EXPECT_EQ(made.stops, 1) << "stopped with the stream";
    }
}

TEST_F(VideoStreamTest, VideoConfigurationPrecedesTheNumberedVideoPackets) {
    stream(kVideo);
    configure();
    configure();  // announced once per pairing
    ASSERT_EQ(channel.sentMedia.size(), 1u);
    EXPECT_EQ(channel.sentMedia[0].offer, kOffer);
    // The codec is "avc1." followed by bytes 1 to 3 of the record in hex, 42 C0 1F; the
    // description is the whole record in Base64.
    EXPECT_EQ(json::parse(channel.sentMedia[0].message.data), (json{{"type", "video-config"},
                                                                  {"offer", kOffer},
                                                                  {"codec", "avc1.42C01F"},
                                                                  {"width", 64},
                                                                  {"height", 48},
                                                                  {"description", "AULAH//hAARnQsAf"}}));

    frame(kKeyUnit, true);
    frame(kDeltaUnit, false);
    const auto packets = channel.packets();
    ASSERT_EQ(packets.size(), 2u);
    // Nine bytes precede the access unit: the sequence number in eight bytes, highest first, then
    // 1 for a key frame or 0 for a delta frame.
    Bytes first = {0, 0, 0, 0, 0, 0, 0, 1, 1};
    first.insert(first.end(), kKeyUnit.begin(), kKeyUnit.end());
    Bytes second = {0, 0, 0, 0, 0, 0, 0, 2, 0};
    second.insert(second.end(), kDeltaUnit.begin(), kDeltaUnit.end());
    EXPECT_EQ(packets[0], first);
    EXPECT_EQ(packets[1], second);
    EXPECT_EQ(pending(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(events.failed.empty());
}

TEST_F(VideoStreamTest, RefusedVideoFramesFailTheStream) {
    const struct {
        const char* name;
        std::function<void(VideoStreamTest&)> send;
    } cases[] = {
        {"frame before the video configuration", [](auto& t) { t.frame(kKeyUnit, true); }},
        {"first frame not a key frame",
         [](auto& t) {
             t.configure();
             t.frame(kDeltaUnit, false);
         }},
        {"key frame flag missing",
         [](auto& t) {
             t.configure();
             t.frame(kKeyUnit, std::nullopt);
         }},
        {"flag contradicts the access unit",
         [](auto& t) {
             // The first byte after the length is 0x41, whose low five bits give NAL type 1, a
             // non-IDR slice; a key frame needs type 5, as in 0x65.
             t.configure();
             t.frame(kDeltaUnit, true);
         }},
        {"seventh frame in flight",
         [](auto& t) {
             // Six frames fill the window without a failure. The seventh is a valid delta frame,
             // so the full window alone is what refuses it.
             t.configure();
             t.sendVideoFrames(6);
             t.frame(kDeltaUnit, false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, since the comparison below expects exactly one failure and the
        // list is shared by all the streams of this test.
        events.failed.clear();
        stream(kVideo);
        c.send(*this);
        EXPECT_EQ(events.failed, std::vector<std::string>{T(Text::videoInvalid)});
    }
}

TEST_F(VideoStreamTest, VideoAcknowledgementIsCumulative) {
    stream(kVideo);
    configure();
    sendVideoFrames(6);
    auto& running = capture();
    const struct {
        const char* name;
        json seq;
        std::string offer;
        std::size_t releasedNow;
        std::vector<std::uint64_t> pending;
    } steps[] = {
        {"another pairing's number", 6, std::string(32, 'b'), 0, {1, 2, 3, 4, 5, 6}},
        {"never sent", 7, kOffer, 0, {1, 2, 3, 4, 5, 6}},
        {"second, with the first", 2, kOffer, 2, {3, 4, 5, 6}},
        {"first again", 1, kOffer, 0, {3, 4, 5, 6}},
        {"second again", 2, kOffer, 0, {3, 4, 5, 6}},
        {"last, with the rest", 6, kOffer, 4, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The capture counts releases over its whole life, so the difference gives what this one
        // acknowledgement returned. Acknowledging 2 returns two credits, for frames 1 and 2, and 6
        // later returns the remaining four.
        const auto before = running.released;
        subject->acknowledge(step.offer, step.seq.get<std::uint64_t>());
        EXPECT_EQ(running.released - before, step.releasedNow);
        EXPECT_EQ(pending(), step.pending);
    }
    // The window is free again, and no deadline is left over.
    frame(kDeltaUnit, false);
    // Numbering goes on at 7 although nothing was pending; an empty window does not restart it.
    EXPECT_EQ(pending(), (std::vector<std::uint64_t>{7}));
    subject->acknowledge(kOffer, 7);
    loop.advance(100);
    EXPECT_TRUE(events.broken.empty());
}

TEST_F(VideoStreamTest, VideoDeadlineFollowsTheOldestUnacknowledgedFrame) {
    stream(kVideo);
    configure();
    const double start = loop.uptime();
    sendVideoFrames(6);  // frame k queued at start + k - 1
    // sendVideoFrames has already used 5 s, so each step is computed from `start`. Frame 3 was
    // queued at start + 2, and once frames 1 and 2 are acknowledged the deadline is its own, start
    // + 47. The deadlines of frames 1 and 2, at start + 45 and start + 46, must no longer count.
    loop.advance(start + 20 - loop.uptime());
    subject->acknowledge(kOffer, 2);
    loop.advance(start + 46.99 - loop.uptime());  // frame 1's deadline has passed unused
    EXPECT_TRUE(events.broken.empty());
    loop.advance(0.01);  // 45 s after frame 3
    EXPECT_EQ(events.broken, std::vector<std::string>{T(Text::videoAckTimedOut)});
}

TEST_F(VideoStreamTest, VideoDeadlineAlreadyPassedFiresAfterTheShortestDelay) {
    stream(kVideo);
    configure();
    frame(kKeyUnit, true);
    // The acknowledgement of frame 1 is handled exactly when frame 1's deadline comes, while
    // frame 2, queued at the same moment, is just as old.
    auto lateAck = loop.schedule(45, false, [this] { subject->acknowledge(kOffer, 1); });
    frame(kDeltaUnit, false);
    loop.advance(45);
    EXPECT_EQ(pending(), (std::vector<std::uint64_t>{2}));
    // Frame 2 has nothing left of its 45 s when it becomes the oldest. Its deadline is then set 10
    // ms ahead instead of firing on the spot: still quiet after 9 ms, broken after 10.
    loop.advance(0.009);
    EXPECT_TRUE(events.broken.empty());
    loop.advance(0.001);
    EXPECT_EQ(events.broken, std::vector<std::string>{T(Text::videoAckTimedOut)});
}

// An access unit of `size` bytes: one non-IDR slice.
Bytes deltaOf(std::size_t size) {
    // Only the two low bytes of the length are written, so the size must lie between 5 and 65539.
    // For 12500 bytes the length is 12496, or 0x30D0, giving 0x30 and 0xD0; the cast keeps just
    // the low byte.
    Bytes unit(size, 0);
    const std::size_t length = size - 4;
    unit[2] = static_cast<std::uint8_t>(length >> 8);
    unit[3] = static_cast<std::uint8_t>(length);
    unit[4] = 0x41;
    return unit;
}

// The capture follows the path the acknowledgements show, as the stream's adaptation decides it:
// frames of the size the target gives them cross a link of `bitsPerSecond` with a round trip of
// 100 ms, and come back acknowledged; from 10 s on, nothing comes back for 3 s.
TEST_F(VideoStreamTest, TheCaptureFollowsThePathTheAcknowledgementsShow) {
    // The first link carries the 1.5 Mbit/s ceiling with room to spare; the second cannot, so only
    // there must the stream lower its target.
    for (const double bitsPerSecond : {20e6, 1e6}) {
        SCOPED_TRACE(bitsPerSecond);
        stream(kVideo);
        configure();
        auto& running = capture();
        // The channel keeps the messages of the earlier pass, so this index marks where the
        // reports of the present one begin.
        const std::size_t reportedBefore = channel.streamStats().size();
        // Used until the capture is told something else: the ceiling rate at 15 frames a second.
        StreamTarget target{1.5e6, 1.0 / 15};
        std::vector<std::pair<double, std::uint64_t>> acks;  // when, which
        // The moment at which the simulated link has finished everything queued on it.
        double linkFreeAt = 0;
        // Lies far enough back for the first frame to go out at time 0.
        double lastFrame = -1;
        const double start = loop.uptime();
        std::size_t releasedBeforeOutage = 0;
        for (double now = 0; now < 16; now += 0.001) {
            // Advancing to an absolute time keeps rounding errors of the 1 ms steps from adding up
            // between the loop and `now`.
            loop.advance(start + now - loop.uptime());
            if (!running.targets.empty()) target = running.targets.back();
            // The `continue` holds back new frames as well as acknowledgements. Those that fall
            // due during the gap stay queued and are all delivered in the first step after it.
            // Nothing is released meanwhile, so the stored count is the one from just before the
            // outage.
            if (now >= 10 && now < 13) {
                releasedBeforeOutage = running.released;
                continue;
            }
            while (!acks.empty() && acks.front().first <= now) {
                subject->acknowledge(kOffer, acks.front().second);
                acks.erase(acks.begin());
            }
            if (pending().size() < 6 && now - lastFrame >= target.frameInterval) {
                lastFrame = now;
                const bool first = subject->progress().frameSequence == 0;
                // At the starting target this is 1.5e6 / 15 / 8 = 12500 bytes, which occupy the
                // fast link for 5 ms and the slow one for 100 ms. With a frame every 67 ms the
                // slow link falls behind and the acknowledgements come later and later. The key
                // frame is really 7 bytes long but is charged at this size too.
                const auto bytes = static_cast<std::size_t>(target.bitsPerSecond * target.frameInterval / 8);
                frame(first ? kKeyUnit : deltaOf(bytes), first);
                // A frame waits until the link has finished the earlier ones, hence the maximum;
                // the 100 ms round trip is added on top for the acknowledgement.
                linkFreeAt = std::max(now, linkFreeAt) + bytes * 8 / bitsPerSecond;
                acks.emplace_back(linkFreeAt + 0.1, subject->progress().frameSequence);
            }
        }
        if (bitsPerSecond > 2e6) {
            EXPECT_TRUE(running.targets.empty()) << "a path that carries the ceiling changes nothing";
        } else {
            ASSERT_FALSE(running.targets.empty());
            EXPECT_LT(running.targets.back().bitsPerSecond, 1e6);
        }
        // The outage ends with a key frame, asked for before its acknowledgement frees a credit.
        EXPECT_EQ(running.keyFrameRequests, std::vector<std::size_t>{releasedBeforeOutage});
        // Figures for the overlay: at most once a second, the last one as the capture was told.
        const auto reports = channel.streamStats();
        ASSERT_GE(reports.size(), reportedBefore + 10);
        // Starting one past the marker compares reports of this pass only with each other; the
        // small tolerance absorbs floating-point rounding.
        for (std::size_t i = reportedBefore + 1; i < reports.size(); ++i) {
            EXPECT_GE(reports[i].first - reports[i - 1].first, 1 - 1e-9);
        }
        EXPECT_GE(reports.back().second["rttMs"], 100);
        const StreamStats last = subject->stats();
        EXPECT_GE(last.roundTripMs, 100);
        EXPECT_EQ(last.ceilingBitsPerSecond, 1.5e6);
        EXPECT_LE(last.bitsPerSecond, 1.5e6);
        EXPECT_EQ(subject->stats().bitsPerSecond,
                  running.targets.empty() ? 1.5e6 : running.targets.back().bitsPerSecond);
        // Ends the stream within its own pass; otherwise it would live on until make() had built
        // the next one.
        subject.reset();
    }
}

TEST_F(VideoStreamTest, AcknowledgedImagesOnASlowPathComeAtALowerQuality) {
    stream(kAckedImage);
    auto& running = capture();
    // Over 1 Mbit/s with a round trip of 100 ms: a picture of 40 KB at quality 75, smaller at
    // lower ones, takes over 300 ms to be acknowledged.
    for (std::uint64_t sequence = 1; sequence <= 6; ++sequence) {
        // Until a first target arrives, the pictures are made at quality 75.
        const int quality = running.targets.empty() ? 75 : running.targets.back().jpegQuality;
        // The size is modelled as proportional to the quality: 40000 bytes at 75, but 16000 at 30.
        // The acknowledgement then comes after 0.42 s or 0.228 s respectively.
        const std::size_t bytes = 40000u * static_cast<std::size_t>(quality) / 75;
        frame(picture(bytes), std::nullopt);
        loop.advance(0.1 + static_cast<double>(bytes) * 8 / 1e6);
        // One picture is sent and acknowledged in each pass, so the loop counter equals the number
        // the stream gave it.
        subject->acknowledge(kOffer, sequence);
    }
    ASSERT_FALSE(running.targets.empty());
    EXPECT_LT(running.targets.back().jpegQuality, 75);
    for (const StreamTarget& target : running.targets) {
        // A longer interval is accepted only together with quality 30, so a target that slows the
        // pictures while the quality could still drop fails here.
        if (target.frameInterval > imageCaptureInterval) {
            EXPECT_EQ(target.jpegQuality, 30) << "the quality goes first";
        }
    }
}

TEST_F(VideoStreamTest, AcknowledgedImagesGoOneAtATime) {
    stream(kAckedImage);
    auto& running = capture();
    const Bytes jpeg = picture(10);
    frame(jpeg, std::nullopt);
    auto packets = channel.packets();
    ASSERT_EQ(packets.size(), 1u);
    // Acknowledged images carry just the eight-byte sequence number, highest byte first; unlike
    // video packets they have no key frame byte.
    Bytes expected(8 + jpeg.size(), 0);
    expected[7] = 1;
    std::copy(jpeg.begin(), jpeg.end(), expected.begin() + 8);
    EXPECT_EQ(packets[0], expected);
    EXPECT_EQ(subject->progress().pendingFrame, 1u);
    complete(0);
    EXPECT_EQ(running.released, 0u) << "a completed send frees nothing while acknowledgements are used";

    // Number 2 has not been sent yet, and the next call uses the right number under another offer;
    // neither may free the picture.
    subject->acknowledge(kOffer, 2);
    subject->acknowledge(std::string(32, 'b'), 1);
    EXPECT_EQ(running.released, 0u);
    loop.advance(3);
    subject->acknowledge(kOffer, 1);
    EXPECT_FALSE(subject->progress().pendingFrame);
    EXPECT_EQ(running.released, 1u);
    subject->acknowledge(kOffer, 1);
    EXPECT_EQ(running.released, 1u) << "a repeated acknowledgement returns nothing";
    // Longer than the 45 s allowed for an acknowledgement, so a deadline still running would show
    // up here.
    loop.advance(60);
    EXPECT_TRUE(events.broken.empty()) << "the acknowledged picture's deadline is gone";

    frame(jpeg, std::nullopt);
    packets = channel.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][7], 2) << "numbered on";
    EXPECT_TRUE(events.failed.empty());
}

// The first picture is neither acknowledged nor completed, so it holds the only credit in both
// modes. The second fails the stream with the same text as an oversized picture.
TEST_F(VideoStreamTest, APictureWhileOneIsInFlightFailsTheStream) {
    for (const NegotiatedStream& negotiation : {kAckedImage, kBareImage}) {
        SCOPED_TRACE(negotiation.frameAck);
        events.failed.clear();
        stream(negotiation);
        frame(picture(), std::nullopt);
        frame(picture(), std::nullopt);
        EXPECT_EQ(events.failed, std::vector<std::string>{T(Text::frameTooLarge)});
    }
}

TEST_F(VideoStreamTest, UnacknowledgedOrUnnumberableImagesBreakTheConnection) {
    stream(kAckedImage);
    frame(picture(), std::nullopt);
    loop.advance(44.99);
    EXPECT_TRUE(events.broken.empty());
    loop.advance(0.01);
    EXPECT_EQ(events.broken, std::vector<std::string>{T(Text::imageAckTimedOut)});

    events.broken.clear();
    stream(kAckedImage);
    // Unlike the result of picture(), these bytes do not end in FF D9. Such a picture is reported
    // through streamBroken, not streamFailed.
    frame({0xFF, 0xD8, 0x00, 0x00}, std::nullopt);
    EXPECT_EQ(events.broken, std::vector<std::string>{T(Text::imageSequenceInvalid)});
}

TEST_F(VideoStreamTest, WithoutAcknowledgementTheCompletedSendFreesTheNextPicture) {
    stream(kBareImage);
    auto& running = capture();
    const Bytes jpeg = picture(12);
    frame(jpeg, std::nullopt);
    ASSERT_EQ(channel.packets(), std::vector<Bytes>{jpeg}) << "the bare picture, no header";
    complete(0);
    EXPECT_EQ(running.released, 1u);

    // Acknowledgements mean nothing to this stream.
    subject->acknowledge(kOffer, 1);
    EXPECT_EQ(running.released, 1u);
    // Accepted because the completed send returned the credit; otherwise this second picture would
    // fail the stream.
    frame(jpeg, std::nullopt);
    EXPECT_TRUE(events.failed.empty());
}

TEST_F(VideoStreamTest, ACompletionAfterTheStreamEndedReturnsNoCredit) {
    stream(kBareImage);
    auto& first = capture();
    frame(picture(), std::nullopt);
    subject.reset();
    stream(kBareImage);
    auto& second = capture();
    frame(picture(), std::nullopt);

    // Bare images send no configuration message, so index 0 is the picture of the ended stream and
    // index 1 that of the current one. The older completion runs after its stream is destroyed and
    // must change neither capture.
    complete(0);
    EXPECT_EQ(first.released, 0u);
    EXPECT_EQ(second.released, 0u) << "only the second stream's own picture frees it";
    complete(1);
    EXPECT_EQ(second.released, 1u);
}

TEST_F(VideoStreamTest, OversizedFramesFailTheStream) {
    constexpr std::size_t limit = 524288;
    stream(kBareImage);
    frame(picture(limit), std::nullopt);
    ASSERT_EQ(channel.packets().size(), 1u) << "a picture of exactly the limit goes out";
    EXPECT_TRUE(events.failed.empty());

    // The unit has 524289 bytes in all, and its prefix holds that minus 4, 524285 or 0x07FFFD,
    // written as 00 07 FF FD. The length is therefore consistent and the slice is a key frame, so
    // that only the size is left to refuse.
    Bytes bigUnit(limit + 1, 0x88);
    bigUnit[0] = 0;
    bigUnit[1] = static_cast<std::uint8_t>((limit - 3) >> 16);
    bigUnit[2] = static_cast<std::uint8_t>((limit - 3) >> 8);
    bigUnit[3] = static_cast<std::uint8_t>(limit - 3);
    bigUnit[4] = 0x65;
    const struct {
        NegotiatedStream negotiation;
        Bytes frame;
        std::optional<bool> keyFrame;
    } cases[] = {{kBareImage, picture(limit + 1), std::nullopt},
                 {kAckedImage, picture(limit + 1), std::nullopt},
                 {kVideo, bigUnit, true}};
    for (const auto& c : cases) {
        // Tells the cases apart as 0 for bare images, 1 for acknowledged images and 3 for video.
        SCOPED_TRACE(c.negotiation.frameAck + 2 * c.negotiation.video);
        events.failed.clear();
        stream(c.negotiation);
        if (c.negotiation.video) configure();
        frame(c.frame, c.keyFrame);
        EXPECT_EQ(events.failed, std::vector<std::string>{T(Text::frameTooLarge)});
    }
}

TEST_F(VideoStreamTest, CaptureFailuresFailTheStreamWithTheirText) {
    stream(kBareImage);
    capture().callbacks.failure();
    EXPECT_EQ(events.failed, std::vector<std::string>{T(Text::captureStopped)});

    events.failed.clear();
    // make() is called directly because stream() would report a successful start, and this part
    // needs the start to fail.
    negotiated = kBareImage;
    make();
    capture().finishStart(false);
    EXPECT_EQ(events.failed, std::vector<std::string>{T(Text::captureUnavailable)});
}

TEST_F(VideoStreamTest, AcknowledgementsReportTheRoundTripAtMostOnceASecond) {
    const auto reports = [this] {
        std::vector<json> out;
        for (const auto& m : channel.sentMedia) {
            if (m.message.kind != WebSocketMessage::Kind::text) continue;
            const json message = json::parse(m.message.data);
            if (message["type"] == "stream-stats") out.push_back(message);
        }
        return out;
    };
    stream(kVideo);
    configure();
    frame(kKeyUnit, true);
    loop.advance(0.04);
    frame(kDeltaUnit, false);
    loop.advance(0.02);
    // Frame 1 is acknowledged along with frame 2 and is 60 ms old, yet the figure is 20: the round
    // trip is taken from the frame the acknowledgement names.
    subject->acknowledge(kOffer, 2);  // 20 ms after frame 2 was sent
    EXPECT_EQ(reports(), (std::vector<json>{{{"type", "stream-stats"}, {"offer", kOffer}, {"rttMs", 20}}}));
    loop.advance(0.5);
    frame(kDeltaUnit, false);
    loop.advance(0.1);
    // This round trip of 100 ms is not reported, but it still enters the smoothed value: 20 + 80 /
    // 8 = 30.
    subject->acknowledge(kOffer, 3);
    EXPECT_EQ(reports().size(), 1u) << "0.6 s after the last report";
    loop.advance(0.4);
    subject->acknowledge(kOffer, 3);
    EXPECT_EQ(reports().size(), 1u) << "a repeated acknowledgement measures nothing";
    frame(kDeltaUnit, false);
    loop.advance(0.02);
    // The last report was 1.02 s ago, so this one goes out. It carries 30 - 10 / 8 = 28.75,
    // rounded to 29.
    subject->acknowledge(kOffer, 4);
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1]["rttMs"], 29) << "20, then 100 and 20 ms smoothed by eighths: 30, then 28.75";

    // Acknowledged pictures are measured alike; pictures without acknowledgements never are.
    stream(kAckedImage);
    frame(picture(), std::nullopt);
    loop.advance(0.25);
    subject->acknowledge(kOffer, 1);
    // The plain 250 shows that a new stream starts its own figure and does not smooth it with the
    // one before.
    EXPECT_EQ(reports().back(), (json{{"type", "stream-stats"}, {"offer", kOffer}, {"rttMs", 250}}));
    const auto before = reports().size();
    stream(kBareImage);
    frame(picture(), std::nullopt);
    // The channel still holds the messages of the earlier streams, so the picture just sent is the
    // last entry.
    complete(channel.sentMedia.size() - 1);
    subject->acknowledge(kOffer, 1);
    loop.advance(2);
    EXPECT_EQ(reports().size(), before);
}

TEST_F(VideoStreamTest, AStillScreenStillTellsTheControllerEveryTwoSecondsThatThePathIsAlive) {
    stream(kVideo);
    configure();
    frame(kKeyUnit, true);
    const double start = loop.uptime();
    loop.advance(0.05);
    subject->acknowledge(kOffer, 1);
    loop.advance(7);  // nothing changes on the screen: no frames, no acknowledgements
    const auto reports = channel.streamStats();
    // The first report comes with the acknowledgement at 0.05 s, and repeats follow at 2.05, 4.05
    // and 6.05 s; the clock stops at 7.05 s, before a fifth.
    ASSERT_EQ(reports.size(), 4u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_NEAR(reports[i].first - start, 0.05 + 2.0 * static_cast<double>(i), 1e-6);
        EXPECT_EQ(reports[i].second["rttMs"], 50) << "the last figure, again";
    }

    // Pictures without acknowledgements go to a controller that does not read figures.
    const std::size_t before = channel.streamStats().size();
    stream(kBareImage);
    loop.advance(7);
    EXPECT_EQ(channel.streamStats().size(), before);
}

// Milliseconds are rounded to a whole number, 37.4 to 37. Without a measurement rttMs is left out
// altogether and not sent as zero.
TEST(StreamStatsMessageTest, CarriesTheRoundTripInWholeMillisecondsOnceMeasured) {
    StreamStats measured;
    measured.roundTripMs = 37.4;
    EXPECT_EQ(streamStatsMessage(measured, "ab"), (json{{"type", "stream-stats"}, {"offer", "ab"}, {"rttMs", 37}}));
    EXPECT_EQ(streamStatsMessage({}, "ab"), (json{{"type", "stream-stats"}, {"offer", "ab"}}));
}

TEST(StreamProgressTest, VideoAcknowledgementsReleaseCumulativelyAndOnlyOnce) {
    StreamProgress progress;
    // Frame n is given the send time 9 + n, so the entry left at the front after releasing frames
    // 1 and 2 must show 12.0.
    for (std::uint64_t n = 1; n <= 6; ++n) progress.videoPending.push_back({n, 9.0 + static_cast<double>(n)});
    const auto numbers = [&] {
        std::vector<std::uint64_t> out;
        for (const auto& entry : progress.videoPending) out.push_back(entry.sequence);
        return out;
    };
    const struct {
        std::uint64_t sequence;
        std::size_t released;
        std::vector<std::uint64_t> pending;
    } steps[] = {
        {7, 0, {1, 2, 3, 4, 5, 6}}, {2, 2, {3, 4, 5, 6}}, {1, 0, {3, 4, 5, 6}},
        {2, 0, {3, 4, 5, 6}},       {6, 4, {}},           {6, 0, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sequence);
        EXPECT_EQ(progress.acknowledgeVideo(step.sequence), step.released);
        EXPECT_EQ(numbers(), step.pending);
        // Sequence 2 occurs twice in the table; the released count picks the step in which it
        // really frees frames.
        if (step.sequence == 2 && step.released == 2) {
            EXPECT_EQ(progress.videoPending.front().sentAt, 12.0);
        }
    }
}

// The number has to equal the pending one: with picture 2 pending, 1 is rejected and leaves it in
// place. A match clears the slot, so the same number is rejected when it comes again.
TEST(StreamProgressTest, AnImageAcknowledgementClearsOnlyThePendingPicture) {
    StreamProgress progress;
    EXPECT_FALSE(progress.acknowledgeImage(1)) << "nothing pending";
    progress.pendingFrame = 2;
    EXPECT_FALSE(progress.acknowledgeImage(1));
    EXPECT_EQ(progress.pendingFrame, 2u);
    EXPECT_TRUE(progress.acknowledgeImage(2));
    EXPECT_FALSE(progress.pendingFrame);
    EXPECT_FALSE(progress.acknowledgeImage(2));
}

}  // namespace
}  // namespace rh::test
