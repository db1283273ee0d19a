/*
 * Exercises how the host sends captured pictures to a viewer and learns that the next one may
 * follow. The negotiated JSON selects one of three modes: video with a window of six numbered
 * frames and cumulative acknowledgements, numbered images acknowledged one by one, or bare images
 * freed by the completed send. The tests push frames through the capture's callbacks, collect the
 * outgoing messages with drain() and answer with frame-ack messages. A refused frame ends either
 * the pairing or the whole connection, and an acknowledgement missing for 45 s ends the
 * connection.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/host/pairing_fixture.h"

namespace rh::test {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const json kVideo = {
    {"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}};
const json kAckedImage = {{"frameAck", true}};
const json kBareImage = json::object();

// One NAL unit each: an IDR slice and a non-IDR slice, 4-byte length first.
const Bytes kKeyUnit = {0, 0, 0, 3, 0x65, 0x88, 0x84};
const Bytes kDeltaUnit = {0, 0, 0, 3, 0x41, 0x9A, 0x02};
const Bytes kRecord = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1F};

// The size must be at least 4; below that the start marker FF D8 and the end marker FF D9 would
// overlap.
Bytes picture(std::size_t size = 6) {
    Bytes out(size, 0x11);
    out[0] = 0xFF;
    out[1] = 0xD8;
    out[size - 2] = 0xFF;
    out[size - 1] = 0xD9;
    return out;
}

Bytes bytesOf(const WebSocketMessage& message) {
    return Bytes(message.data.begin(), message.data.end());
}

// The 8-byte big-endian sequence number every numbered packet starts with.
std::uint64_t sequenceOf(const WebSocketMessage& message) {
    std::uint64_t value = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended into the higher bytes, and
    // at() throws on a packet shorter than eight bytes.
    for (int i = 0; i < 8; ++i) value = value << 8 | static_cast<std::uint8_t>(message.data.at(i));
    return value;
}

const std::string kVideoRefused = "视频编码或序列无效，请重新连接。";
const std::string kOverLimit = "画面编码或发送队列超限，请重新连接。";

// Plays both ends of a pairing: the capture that produces frames and the viewer that acknowledges
// them. Helpers that read pairing() need one that is still alive.
class FrameDelivery : public PairingFixture {
protected:
    // A pairing in the given mode whose capture has started.
    void stream(const json& negotiation) {
        startStreaming(negotiation);
        capture().finishStart(true);
    }
    void configure() { capture().callbacks.configuration(VideoConfiguration(kRecord, 64, 48)); }
    void frame(const Bytes& bytes, std::optional<bool> keyFrame) {
        capture().callbacks.frame(bytes, keyFrame);
    }
    // The number is passed as json, not as an integer, so that a test can also send 1.0 in its
    // place. The offer names the pairing meant; a test passes another one to check that a foreign
    // acknowledgement has no effect.
    void ack(const json& seq, const std::string& offer = kOffer) {
        deliver({{"type", "frame-ack"}, {"offer", offer}, {"seq", seq}});
    }
    std::vector<WebSocketMessage> binaries() {
        std::vector<WebSocketMessage> out;
        // Draining takes every waiting message, and those that are not binary are dropped here. A
        // test that wants the JSON has to call sent() first.
        for (auto& message : drain()) {
            if (message.kind == WebSocketMessage::Kind::binary) out.push_back(std::move(message));
        }
        return out;
    }
    std::vector<std::uint64_t> pendingNumbers() const {
        std::vector<std::uint64_t> out;
        for (const auto& entry : pairing()->videoPending) out.push_back(entry.sequence);
        return out;
    }
    // Key frame then delta frames until `count` are pending, each sent one second apart.
    void sendVideoFrames(int count) {
        for (int i = 0; i < count; ++i) {
            // The clock moves between frames but not after the last, so six frames take five
            // seconds and frame k goes out k - 1 seconds after the first.
            if (i > 0) advance(1);
            // frameSequence is still 0 only before the pairing's first frame, so a later call in
            // the same pairing continues with delta frames.
            frame(pairing()->frameSequence == 0 ? kKeyUnit : kDeltaUnit, pairing()->frameSequence == 0);
            drain();
        }
    }
    // The pairing ended with the host's "error" and the status text; the service stays up.
    void expectPairingFailed(const std::string& offer, const std::string& text) {
        // The error must be the only JSON waiting, so callers drain earlier messages such as
        // video-config beforehand. The parentheses around the json value keep the macro from
        // splitting its arguments at the inner commas.
        EXPECT_EQ(sent(), std::vector<json>{(json{{"type", "error"}, {"offer", offer}})});
        EXPECT_FALSE(pairing());
        EXPECT_FALSE(host->stream().capture);
        EXPECT_TRUE(host->relay().registered);
        EXPECT_EQ(host->statusText(), "在线等待");
        EXPECT_EQ(view.stateText, text);
    }
    // The connection was given up with `reason`; the first reconnect follows in 1 s.
    void expectTransportFailed(FakeWebSocketTask& old, const std::string& reason) {
        EXPECT_FALSE(pairing());
        // The caller fetches the task before the failure, since the close code has to be read from
        // the connection that was given up and not from a successor.
        EXPECT_EQ(old.closeCode, 1001);
        EXPECT_EQ(host->statusText(), "正在重连");
        EXPECT_EQ(view.stateText, reason + " 已停止画面和输入，1 秒后自动重连。可随时暂停。");
    }
};

TEST_F(FrameDelivery, VideoConfigurationPrecedesTheNumberedVideoPackets) {
    stream(kVideo);
    configure();
    configure();  // announced once per pairing
    const auto config = sent();
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0], (json{{"type", "video-config"},
                               {"offer", kOffer},
                               {"codec", "avc1.42C01F"},
                               {"width", 64},
                               {"height", 48},
                               {"description", "AULAH//hAARnQsAf"}}));
    EXPECT_TRUE(pairing()->videoConfigured);

    frame(kKeyUnit, true);
    frame(kDeltaUnit, false);
    const auto packets = binaries();
    ASSERT_EQ(packets.size(), 2u);
    // Nine header bytes: the sequence number 1 in eight of them, then 1 for a key frame. The delta
    // frame gets number 2 and flag 0.
    Bytes first = {0, 0, 0, 0, 0, 0, 0, 1, 1};
    first.insert(first.end(), kKeyUnit.begin(), kKeyUnit.end());
    Bytes second = {0, 0, 0, 0, 0, 0, 0, 2, 0};
    second.insert(second.end(), kDeltaUnit.begin(), kDeltaUnit.end());
    EXPECT_EQ(bytesOf(packets[0]), first);
    EXPECT_EQ(bytesOf(packets[1]), second);
    EXPECT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{1, 2}));
    // Video in flight is counted by videoPending. frameBusy is what holds back single images, so
    // it stays clear here with two frames unacknowledged.
    EXPECT_FALSE(host->stream().frameBusy);
    EXPECT_TRUE(host->stream().frameAckTimer);
}

// All cases run on one registration, which expectPairingFailed() requires to survive, so each new
// pairing can follow the refused one directly. The number n gives every pairing its own offer.
TEST_F(FrameDelivery, RefusedVideoFramesEndThePairing) {
    struct Case {
        const char* name;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"frame before the video configuration", [this] { frame(kKeyUnit, true); }},
        {"first frame not a key frame",
         [this] {
             configure();
             // Removes the video-config message, which would otherwise stand beside the expected
             // error.
             drain();
             frame(kDeltaUnit, false);
         }},
        {"key frame flag missing",
         [this] {
             configure();
             drain();
             frame(kKeyUnit, std::nullopt);
         }},
        {"flag contradicts the access unit",
         [this] {
             configure();
             drain();
             frame(kDeltaUnit, true);
         }},
        {"seventh frame in flight",
         [this] {
             configure();
             drain();
             // Frames 1 to 6 fill the negotiated videoWindow of 6. None is acknowledged, so the
             // next one exceeds it although it is a well-formed delta frame.
             sendVideoFrames(6);
             frame(kDeltaUnit, false);
         }},
    };
    startRegistered(true);
    std::uint64_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        acceptPairing(n, kVideo);
        // The reference is taken before the refusal, because the failed pairing clears the
        // stream's capture while its stop count is still to be checked.
        auto& running = capture();
        running.finishStart(true);
        c.send();
        expectPairingFailed(offerId(n++), kVideoRefused);
        EXPECT_EQ(running.stops, 1);
    }
}

TEST_F(FrameDelivery, VideoAcknowledgementIsCumulative) {
    stream(kVideo);
    configure();
    drain();
    sendVideoFrames(6);
    auto& running = capture();
    const auto released = [&] { return running.released; };

    struct Step {
        const char* name;
        json seq;
        std::string offer;
        std::size_t releasedNow;
        std::vector<std::uint64_t> pending;
    };
    // The rows depend on their order, each starting from what the one before left pending. Number
    // 2 releases frames 1 and 2, so two credits return; 6 then releases 3, 4, 5 and 6. Number 7
    // was not sent yet and must not count as "everything up to 7", and repeats return nothing, or
    // the capture would gain credits it never spent.
    const Step steps[] = {
        {"another pairing's number", 6, offerId(2), 0, {1, 2, 3, 4, 5, 6}},
        {"never sent", 7, kOffer, 0, {1, 2, 3, 4, 5, 6}},
        {"second, with the first", 2, kOffer, 2, {3, 4, 5, 6}},
        {"first again", 1, kOffer, 0, {3, 4, 5, 6}},
        {"second again", 2, kOffer, 0, {3, 4, 5, 6}},
        {"last, with the rest", 6, kOffer, 4, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = released();
        ack(step.seq, step.offer);
        EXPECT_EQ(released() - before, step.releasedNow);
        EXPECT_EQ(pendingNumbers(), step.pending);
        EXPECT_TRUE(drain().empty()) << "an acknowledgement is never answered";
    }
    // With nothing pending there is no deadline left to watch.
    EXPECT_FALSE(host->stream().frameAckTimer);
    EXPECT_TRUE(host->pairing().connected);

    // The window is free again.
    frame(kDeltaUnit, false);
    ASSERT_EQ(binaries().size(), 1u);
    EXPECT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{7}));
}

TEST_F(FrameDelivery, VideoDeadlineFollowsTheOldestUnacknowledgedFrame) {
    stream(kVideo);
    configure();
    const double start = loop.uptime();
    sendVideoFrames(6);  // frame k queued at start + k - 1
    // advance() takes a duration, so the target time is turned into one by subtracting the current
    // uptime, which is already start + 5 here.
    advance(start + 20 - loop.uptime());
    ack(2);

    auto& old = task();
    // Frames 1 and 2 are acknowledged at start + 20, which leaves frame 3 as the oldest. It was
    // queued at start + 2, so its deadline is start + 47. Counting from the acknowledgement
    // instead would give start + 65.
    advance(start + 46.99 - loop.uptime());  // frame 1's deadline has passed unused
    ASSERT_TRUE(host->pairing().connected);
    advance(0.01);  // 45 s after frame 3
    expectTransportFailed(old, "视频画面确认超时，正在释放旧连接。");
    EXPECT_TRUE(sent().empty()) << "nothing is sent on the old connection";
}

TEST_F(FrameDelivery, VideoDeadlineAlreadyPassedFiresAfterTheShortestDelay) {
    stream(kVideo);
    configure();
    frame(kKeyUnit, true);
    // The acknowledgement of frame 1 is handled exactly when frame 1's deadline comes, while
    // frame 2, queued at the same moment, is just as old.
    auto lateAck = loop.schedule(45, false, [this] {
        task().deliverJSON({{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 1}});
    });
    frame(kDeltaUnit, false);
    drain();
    auto& old = task();

    advance(45);
    // Frame 1 was acknowledged in time, but frame 2 has now waited its full 45 s as well. No time
    // is left for it, and the connection still survives this moment because the renewed deadline
    // fires 0.01 s later: up at 45.009, dropped at 45.01.
    ASSERT_TRUE(host->pairing().connected);
    EXPECT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{2}));
    advance(0.009);
    ASSERT_TRUE(host->pairing().connected);
    advance(0.001);
    expectTransportFailed(old, "视频画面确认超时，正在释放旧连接。");
}

TEST_F(FrameDelivery, DeadlinesOfAcknowledgedFramesOrEndedPairingsDoNothing) {
    startRegistered(true);
    acceptPairing(1, kVideo);
    capture().finishStart(true);
    configure();
    frame(kKeyUnit, true);
    advance(10);
    ack(1);
    // 70 s after the frame was sent, well past its 45 s, so a deadline that outlived the
    // acknowledgement would have fired by now.
    advance(60);
    EXPECT_TRUE(host->pairing().connected);

    deliver({{"type", "viewer-left"}, {"offer", offerId(1)}});
    acceptPairing(2, kAckedImage);
    capture().finishStart(true);
    frame(picture(), std::nullopt);
    advance(10);
    // Numbering starts anew with each pairing, so this pairing's first picture is 1 again.
    ack(1, offerId(2));
    advance(60);
    EXPECT_TRUE(host->pairing().connected);

    // A picture of a pairing that ended is not waited for by the next pairing.
    frame(picture(), std::nullopt);
    advance(10);
    deliver({{"type", "viewer-left"}, {"offer", offerId(2)}});
    acceptPairing(3, kAckedImage);
    capture().finishStart(true);
    // The picture left 50 s ago, but the third pairing is only 40 s old. A deadline inherited from
    // the second pairing would therefore show here, and one of the third's own could not.
    advance(40);
    EXPECT_TRUE(host->pairing().connected);
    EXPECT_EQ(host->statusText(), "已连接");
}

TEST_F(FrameDelivery, AcknowledgedImagesGoOneAtATime) {
    stream(kAckedImage);
    auto& running = capture();
    const Bytes jpeg = picture(10);
    frame(jpeg, std::nullopt);
    auto packets = binaries();
    ASSERT_EQ(packets.size(), 1u);
    Bytes expected = {0, 0, 0, 0, 0, 0, 0, 1};
    expected.insert(expected.end(), jpeg.begin(), jpeg.end());
    EXPECT_EQ(bytesOf(packets[0]), expected);
    EXPECT_EQ(pairing()->pendingFrame, 1u);
    EXPECT_TRUE(host->stream().frameBusy);
    EXPECT_EQ(running.released, 0u) << "a completed send frees nothing while acknowledgements are used";

    // Neither a number that was not sent nor the right number under another offer may free the
    // slot.
    ack(2);
    ack(1, offerId(2));
    EXPECT_TRUE(host->stream().frameBusy);
    EXPECT_EQ(running.released, 0u);

    // Moves the clock off the time of the first send, so that the later check of
    // pendingFrameSentAt proves that the second picture recorded its own time.
    advance(3);
    ack(1);
    EXPECT_FALSE(host->stream().frameBusy);
    EXPECT_FALSE(pairing()->pendingFrame);
    EXPECT_FALSE(host->stream().frameAckTimer);
    // The time goes back to 0 along with the cleared pendingFrame and the stopped timer; the three
    // belong together.
    EXPECT_EQ(host->stream().pendingFrameSentAt, 0);
    EXPECT_EQ(running.released, 1u);
    ack(1);
    EXPECT_EQ(running.released, 1u) << "a repeated acknowledgement returns nothing";

    frame(jpeg, std::nullopt);
    packets = binaries();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(sequenceOf(packets[0]), 2u);
    EXPECT_EQ(host->stream().pendingFrameSentAt, loop.uptime());
}

TEST_F(FrameDelivery, PictureWhileOneIsInFlightEndsThePairing) {
    startRegistered(true);
    std::uint64_t n = 1;
    // Both image modes allow one picture in flight. Nothing is drained between the two frames, so
    // even in the bare mode the first send is not completed when the second picture arrives.
    for (const json& negotiation : {kAckedImage, kBareImage}) {
        SCOPED_TRACE(negotiation.dump());
        acceptPairing(n, negotiation);
        capture().finishStart(true);
        frame(picture(), std::nullopt);
        frame(picture(), std::nullopt);
        expectPairingFailed(offerId(n++), kOverLimit);
    }
}

TEST_F(FrameDelivery, UnacknowledgedImageWithin45SecondsDropsTheConnection) {
    stream(kAckedImage);
    frame(picture(), std::nullopt);
    // Completes the send, so what runs out afterwards is the wait for the viewer's acknowledgement
    // and not for the socket.
    drain();
    auto& old = task();
    advance(44.99);
    ASSERT_TRUE(host->pairing().connected);
    advance(0.01);
    expectTransportFailed(old, "控制端画面确认超时，正在释放旧连接。");
}

TEST_F(FrameDelivery, PictureThatIsNoJPEGDropsTheConnection) {
    stream(kAckedImage);
    auto& old = task();
    // The start marker is right but the end marker FF D9 is missing. Unlike a refused video frame,
    // which ends only its pairing, this gives up the connection.
    frame({0xFF, 0xD8, 0x00, 0x00}, std::nullopt);
    expectTransportFailed(old, "画面序列无效，正在重新建立连接。");
}

TEST_F(FrameDelivery, WithoutAcknowledgementTheCompletedSendFreesTheNextPicture) {
    stream(kBareImage);
    auto& running = capture();
    const Bytes jpeg = picture(12);
    frame(jpeg, std::nullopt);
    ASSERT_EQ(task().unansweredSends(), 1u);
    EXPECT_EQ(bytesOf(task().sent.back().message), jpeg) << "the bare picture, no header";
    EXPECT_TRUE(host->stream().frameBusy);

    task().completeSend();
    // Lets work that the completion put on the loop run before the state is checked.
    loop.runPending();
    EXPECT_FALSE(host->stream().frameBusy);
    EXPECT_EQ(running.released, 1u);

    // Acknowledgements mean nothing to this pairing.
    ack(1);
    frame(jpeg, std::nullopt);
    EXPECT_TRUE(host->pairing().connected);
    EXPECT_EQ(task().unansweredSends(), 1u);
}

// A completion can arrive after its pairing has ended and another has begun. It must be matched to
// the pairing that sent the picture; otherwise the old send would free the new pairing's slot
// while its own picture is still queued.
TEST_F(FrameDelivery, CompletedSendOfAnEndedPairingReturnsNoCredit) {
    startRegistered(true);
    acceptPairing(1, kBareImage);
    auto& first = capture();
    first.finishStart(true);
    frame(picture(), std::nullopt);
    ASSERT_EQ(task().unansweredSends(), 1u);
    deliver({{"type", "viewer-left"}, {"offer", offerId(1)}});

    // The next pairing's messages wait behind the picture that is still in flight.
    offer(offerId(2), nonceText(2));
    // The handshake is done step by step and without draining, since the first picture's send has
    // to stay incomplete until the second picture is queued. The count of unanswered sends below
    // confirms that it did.
    authenticate(offerId(2), nonceText(2), proofFor(nonceText(2)));
    deliver(accepted(kBareImage, offerId(2)));
    auto& second = capture();
    second.finishStart(true);
    frame(picture(), std::nullopt);
    ASSERT_EQ(task().unansweredSends(), 1u);
    ASSERT_EQ(host->relay().outbound.size(), 3u) << "challenge, consent and the second picture";

    task().completeSend();
    loop.runPending();
    EXPECT_EQ(first.released, 0u);
    EXPECT_EQ(second.released, 0u);
    EXPECT_TRUE(host->stream().frameBusy) << "only the second pairing's own picture frees it";

    const auto rest = drain();
    // The first picture and the three messages that waited behind it, with the second picture
    // last. Its completion during drain() returns the one credit.
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[3].kind, WebSocketMessage::Kind::binary);
    EXPECT_EQ(second.released, 1u);
    EXPECT_FALSE(host->stream().frameBusy);
}

TEST_F(FrameDelivery, MalformedFrameAcknowledgementsAreIgnored) {
    stream(kVideo);
    configure();
    frame(kKeyUnit, true);
    drain();
    // The keys must match exactly, so an extra one spoils an otherwise valid acknowledgement. A
    // boolean or a string is not taken as the number 1, and zero, negative and fractional numbers
    // are no sequence numbers.
    const json cases[] = {
        {{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 1}, {"extra", true}},
        {{"type", "frame-ack"}, {"offer", kOffer}},
        {{"type", "frame-ack"}, {"seq", 1}},
        {{"type", "frame-ack"}, {"offer", 1}, {"seq", 1}},
        {{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 0}},
        {{"type", "frame-ack"}, {"offer", kOffer}, {"seq", -1}},
        {{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 1.5}},
        {{"type", "frame-ack"}, {"offer", kOffer}, {"seq", true}},
        {{"type", "frame-ack"}, {"offer", kOffer}, {"seq", "1"}},
        {{"type", "frame-ack"}, {"offer", kOffer}, {"seq", nullptr}},
    };
    for (const auto& message : cases) {
        deliver(message);
        EXPECT_EQ(pendingNumbers(), (std::vector<std::uint64_t>{1})) << message;
        EXPECT_EQ(capture().released, 0u) << message;
    }
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(host->service().wanted);

    ack(1.0);
    EXPECT_TRUE(pairing()->videoPending.empty()) << "1.0 is the number 1";
    EXPECT_EQ(capture().released, 1u);
}

TEST_F(FrameDelivery, OversizedFramesEndThePairing) {
    constexpr std::size_t limit = 524288;
    startRegistered(true);
    acceptPairing(1, kBareImage);
    capture().finishStart(true);
    // A bare picture has no header, so all 524288 bytes are available to it.
    frame(picture(limit), std::nullopt);
    ASSERT_EQ(binaries().size(), 1u) << "a picture of exactly the limit goes out";
    ASSERT_TRUE(host->pairing().connected);

    struct Case {
        json negotiation;
        Bytes frame;
        std::optional<bool> keyFrame;
    };
    Bytes bigUnit(limit + 1, 0x88);
    bigUnit[0] = 0;
    // The length excludes its own four bytes: 524289 - 4 = 524285, which is limit - 3, or 00 07 FF
    // FD. With a correct length and the IDR header 0x65 the unit is wrong only in its size, so the
    // over-limit text is expected and not the one for invalid video.
    bigUnit[1] = static_cast<std::uint8_t>((limit - 3) >> 16);
    bigUnit[2] = static_cast<std::uint8_t>((limit - 3) >> 8);
    bigUnit[3] = static_cast<std::uint8_t>(limit - 3);
    bigUnit[4] = 0x65;
    deliver({{"type", "viewer-left"}, {"offer", offerId(1)}});
    std::uint64_t n = 2;
    for (const auto& c : {Case{kBareImage, picture(limit + 1), std::nullopt},
                          Case{kAckedImage, picture(limit + 1), std::nullopt}, Case{kVideo, bigUnit, true}}) {
        SCOPED_TRACE(c.negotiation.dump());
        acceptPairing(n, c.negotiation);
        capture().finishStart(true);
        // Only the video mode needs this. Without the configuration the frame would be refused for
        // its missing setup before its size could matter.
        if (c.negotiation.contains("videoCodec")) configure();
        drain();
        frame(c.frame, c.keyFrame);
        expectPairingFailed(offerId(n++), kOverLimit);
    }
}

}  // namespace
}  // namespace rh::test
