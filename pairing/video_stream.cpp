#include "pairing/video_stream.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "pairing/stream_stats.h"
#include "texts/owner_texts.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

// How long the controller may take to acknowledge a frame.
constexpr double ackDeadline = 45;
constexpr double shortestDeadline = 0.01;
// The least time between two reports of the stream's figures, and the most: while nothing else
// goes to the controller (a still screen sends no frames), the reports tell it that the path is
// alive.
constexpr double statsInterval = 1;
constexpr double statsKeepAlive = 2;

}  // namespace

// The stream's part on the capture queue: the capture's frame sink. Held by the capture (which
// lets go of it in its teardown, on the queue) and by the tasks posted to it; the main thread's
// reports it makes are bound to the stream's lifetime, so it may outlive the stream harmlessly.
class VideoStream::Sender final : public FrameSink, public std::enable_shared_from_this<Sender> {
public:
    using Report = std::function<void(const std::string&)>;

    Sender(MainLoop& loop, std::shared_ptr<MediaChannel> media, std::string offer, NegotiatedStream stream,
           Report failed, Report broken)
        : loop_(loop),
          media_(std::move(media)),
          offer_(std::move(offer)),
          stream_(stream),
          failed_(std::move(failed)),
          broken_(std::move(broken)),
          adaptation_(stream.video ? RateAdaptation::video(stream.quality) : RateAdaptation::images()),
          applied_(adaptation_.target()) {}

    void attach(CaptureSequence& sequence) override { sequence_ = &sequence; }
    void configured(const VideoConfiguration& configuration) override;
    void frame(CapturedFrame frame) override;
    void acknowledge(std::uint64_t sequence);
    const StreamProgress& progress() const { return progress_; }
    StreamStats stats() const { return adaptation_.stats(); }

private:
    // Hands what the adaptation decided to the capture, before the credits that an
    // acknowledgement returns let the next picture be taken.
    void follow(double now);
    // Sends the stream's figures to the controller and starts the wait for the next report.
    void reportStats(double now);
    void armStatsKeepAlive();
    void armVideoDeadline();
    // Hands `text` to the main thread, where the stream decides whether it still listens.
    void report(const Report& to, Text text) {
        loop_.post([to, message = std::string(rh::text(text))] { to(message); });
    }
    void pictureSent();

    MainLoop& loop_;
    const std::shared_ptr<MediaChannel> media_;
    const std::string offer_;
    const NegotiatedStream stream_;
    const Report failed_;
    const Report broken_;
    CaptureSequence* sequence_ = nullptr;  // from the start on
    StreamProgress progress_;
    RateAdaptation adaptation_;
    StreamTarget applied_;            // what the capture was told last
    std::uint64_t picturesSent_ = 0;  // image modes without acknowledgements: counted for the adaptation
    std::optional<double> statsReportedAt_;
    std::unique_ptr<Timer> statsKeepAlive_;
    std::unique_ptr<Timer> ackDeadline_;
    // Image modes: a picture is on its way (sent without acknowledgements, or unacknowledged).
    bool frameBusy_ = false;
};

void VideoStream::Sender::configured(const VideoConfiguration& configuration) {
    if (!stream_.video || progress_.videoConfigured) return;
    progress_.videoConfigured = true;
    media_->sendMedia({WebSocketMessage::Kind::text, VideoWire::configMessage(configuration, offer_).dump()}, offer_);
}

void VideoStream::Sender::frame(CapturedFrame frame) {
    if (frame.size() > maximumBinaryMessage || (!stream_.video && frameBusy_)) {
        report(failed_, Text::frameTooLarge);
        return;
    }
    const double sentAt = loop_.uptime();
    const std::size_t bytes = frame.size();
    std::optional<std::string> packet;
    std::function<void()> sent;

    if (stream_.frameAck && !stream_.video) {
        const std::uint64_t sequence = progress_.frameSequence + 1;
        if (progress_.frameSequence < maximumSequence) {
            packet = FrameWire::packetInPlace(std::move(frame.bytes), frame.headroom, sequence);
        }
        if (!packet) {
            report(broken_, Text::imageSequenceInvalid);
            return;
        }
        progress_.frameSequence = sequence;
        progress_.pendingFrame = sequence;
        adaptation_.sent(sequence, bytes, sentAt);
        ackDeadline_ = sequence_->queue()->schedule(ackDeadline, false, [this, sequence] {
            if (progress_.pendingFrame == sequence) report(broken_, Text::imageAckTimedOut);
        });
        frameBusy_ = true;
    } else if (!stream_.video) {
        // Without acknowledgements the packet is the JPEG file itself.
        frame.bytes.erase(0, frame.headroom);
        packet = std::move(frame.bytes);
        frameBusy_ = true;
        adaptation_.sent(++picturesSent_, bytes, sentAt);
        // Without acknowledgements, a picture that left frees the next one. The connection says
        // so on its own thread; the sender hears it on the capture queue, if it is still there.
        sent = [queue = sequence_->queue(), weak = weak_from_this()] {
            queue->post([weak] {
                if (const auto sender = weak.lock()) sender->pictureSent();
            });
        };
    } else {
        const std::uint64_t sequence = progress_.frameSequence + 1;
        if (progress_.videoConfigured && frame.keyFrame && progress_.frameSequence < maximumSequence &&
            progress_.videoPending.size() < static_cast<std::size_t>(videoWindow) &&
            (progress_.frameSequence != 0 || *frame.keyFrame)) {
            packet = VideoWire::packetInPlace(std::move(frame.bytes), frame.headroom, sequence, *frame.keyFrame);
        }
        if (!packet) {
            report(failed_, Text::videoInvalid);
            return;
        }
        progress_.frameSequence = sequence;
        progress_.videoPending.push_back({sequence, sentAt});
        adaptation_.sent(sequence, bytes, sentAt);
        armVideoDeadline();
    }
    media_->sendMedia({WebSocketMessage::Kind::binary, std::move(*packet)}, offer_, std::move(sent));
    // From the first frame on, the controller hears of the stream at least every few seconds.
    if (stream_.frameAck && !statsKeepAlive_) armStatsKeepAlive();
}

void VideoStream::Sender::pictureSent() {
    frameBusy_ = false;
    // The send's completion is all the path says of a picture without acknowledgements.
    const double now = loop_.uptime();
    adaptation_.acknowledged(picturesSent_, now);
    follow(now);
    sequence_->releaseFrame(1);
}

void VideoStream::Sender::follow(double now) {
    if (adaptation_.takeKeyFrameRequest()) sequence_->requestKeyFrame();
    if (adaptation_.target() != applied_) {
        applied_ = adaptation_.target();
        sequence_->adapt(applied_);
    }
    // The controller's overlay hears of the round trip, at most once a second and only of
    // acknowledgements it sent: a picture without one says nothing of the path back.
    if (stream_.frameAck && (!statsReportedAt_ || now - *statsReportedAt_ >= statsInterval)) reportStats(now);
}

void VideoStream::Sender::reportStats(double now) {
    statsReportedAt_ = now;
    media_->sendMedia({WebSocketMessage::Kind::text, streamStatsMessage(adaptation_.stats(), offer_).dump()}, offer_);
    armStatsKeepAlive();
}

void VideoStream::Sender::armStatsKeepAlive() {
    statsKeepAlive_ = sequence_->queue()->schedule(statsKeepAlive, false, [this] {
        const auto fired = std::move(statsKeepAlive_);
        reportStats(loop_.uptime());
    });
}

void VideoStream::Sender::armVideoDeadline() {
    ackDeadline_.reset();
    if (!stream_.video || progress_.videoPending.empty()) return;
    const auto oldest = progress_.videoPending.front();
    const double delay = std::max(shortestDeadline, oldest.sentAt + ackDeadline - loop_.uptime());
    ackDeadline_ = sequence_->queue()->schedule(delay, false, [this, sequence = oldest.sequence] {
        const auto& pending = progress_.videoPending;
        if (!pending.empty() && pending.front().sequence == sequence) report(broken_, Text::videoAckTimedOut);
    });
}

void VideoStream::Sender::acknowledge(std::uint64_t sequence) {
    if (sequence_ == nullptr) return;
    if (stream_.video) {
        const std::size_t released = progress_.acknowledgeVideo(sequence);
        if (released == 0) return;
        const double now = loop_.uptime();
        adaptation_.acknowledged(sequence, now);
        follow(now);
        sequence_->releaseFrame(released);
        armVideoDeadline();
        return;
    }
    if (!progress_.acknowledgeImage(sequence)) return;
    frameBusy_ = false;
    ackDeadline_.reset();
    const double now = loop_.uptime();
    adaptation_.acknowledged(sequence, now);
    follow(now);
    sequence_->releaseFrame(1);
}

VideoStream::VideoStream(MainLoop& loop, CaptureFactory& captures, RelayChannel& relay, std::string offer,
                         NegotiatedStream stream, bool control, Events& events)
    : offer_(std::move(offer)), stream_(stream), events_(events) {
    // A controller that acknowledges frames and controls the pointer draws its own cursor.
    const CaptureSettings settings =
        captureSettings(stream.frameAck, stream.video, stream.quality, !(stream.frameAck && control));

    sender_ = std::make_shared<Sender>(
        loop, relay.media(), offer_, stream,
        lifetime_.bind([this](const std::string& text) { events_.streamFailed(text); }),
        lifetime_.bind([this](const std::string& reason) { events_.streamBroken(reason); }));
    CaptureCallbacks callbacks;
    callbacks.sink = sender_;
    callbacks.failure = lifetime_.bind([this] { events_.streamFailed(std::string(text(Text::captureStopped))); });
    capture_ = captures.makeCapture(settings, std::move(callbacks));
    capture_->start(lifetime_.bind([this](bool started) {
        if (!started) events_.streamFailed(std::string(text(Text::captureUnavailable)));
    }));
}

VideoStream::~VideoStream() {
    // The sender is let go of on the capture queue, where it lives.
    capture_->post([sender = std::move(sender_)]() mutable { sender.reset(); });
    capture_->stop();
}

void VideoStream::acknowledge(const std::string& offer, std::uint64_t sequence) {
    // An acknowledgement naming another offer was meant for a pairing that is over.
    if (!stream_.frameAck || offer != offer_) return;
    capture_->post([sender = sender_, sequence] { sender->acknowledge(sequence); });
}

const StreamProgress& VideoStream::progress() const {
    return sender_->progress();
}

StreamStats VideoStream::stats() const {
    return sender_->stats();
}

}  // namespace rh
