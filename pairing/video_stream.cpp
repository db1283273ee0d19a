#include "pairing/video_stream.h"

#include <algorithm>

#include "texts/owner_texts.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

// How long the controller may take to acknowledge a frame.
constexpr double ackDeadline = 45;
constexpr double shortestDeadline = 0.01;

}  // namespace

VideoStream::VideoStream(MainLoop& loop, CaptureFactory& captures, RelayChannel& relay, std::string offer,
                         NegotiatedStream stream, bool control, Events& events)
    : loop_(loop), relay_(relay), offer_(std::move(offer)), stream_(stream), events_(events) {
    // A controller that acknowledges frames and controls the pointer draws its own cursor.
    const CaptureSettings settings =
        captureSettings(stream.frameAck, stream.video, stream.quality, !(stream.frameAck && control));

    CaptureCallbacks callbacks;
    callbacks.configuration = lifetime_.bind([this](const VideoConfiguration& c) { configured(c); });
    callbacks.frame = lifetime_.bind([this](CapturedFrame frame) { sendFrame(std::move(frame)); });
    callbacks.failure = lifetime_.bind([this] { events_.streamFailed(std::string(text(Text::captureStopped))); });
    capture_ = captures.makeCapture(settings, std::move(callbacks));
    capture_->start(lifetime_.bind([this](bool started) {
        if (!started) events_.streamFailed(std::string(text(Text::captureUnavailable)));
    }));
}

VideoStream::~VideoStream() {
    if (capture_) capture_->stop();
}

void VideoStream::configured(const VideoConfiguration& configuration) {
    if (!stream_.video || progress_.videoConfigured) return;
    progress_.videoConfigured = true;
    relay_.sendMedia({WebSocketMessage::Kind::text, VideoWire::configMessage(configuration, offer_).dump()}, offer_);
}

void VideoStream::sendFrame(CapturedFrame frame) {
    if (frame.size() > maximumBinaryMessage || (!stream_.video && frameBusy_)) {
        events_.streamFailed(std::string(text(Text::frameTooLarge)));
        return;
    }
    const double sentAt = loop_.uptime();
    std::optional<std::string> packet;
    std::function<void()> sent;

    if (stream_.frameAck && !stream_.video) {
        const std::uint64_t sequence = progress_.frameSequence + 1;
        if (progress_.frameSequence < maximumSequence) {
            packet = FrameWire::packetInPlace(std::move(frame.bytes), frame.headroom, sequence);
        }
        if (!packet) {
            events_.streamBroken(std::string(text(Text::imageSequenceInvalid)));
            return;
        }
        progress_.frameSequence = sequence;
        progress_.pendingFrame = sequence;
        ackDeadline_ = loop_.schedule(ackDeadline, false, lifetime_.bind([this, sequence] {
            if (progress_.pendingFrame == sequence) {
                events_.streamBroken(std::string(text(Text::imageAckTimedOut)));
            }
        }));
        frameBusy_ = true;
    } else if (!stream_.video) {
        // Without acknowledgements the packet is the JPEG file itself.
        frame.bytes.erase(0, frame.headroom);
        packet = std::move(frame.bytes);
        frameBusy_ = true;
        // Without acknowledgements, a picture that left frees the next one.
        sent = lifetime_.bind([this] {
            frameBusy_ = false;
            capture_->releaseFrame(1);
        });
    } else {
        const std::uint64_t sequence = progress_.frameSequence + 1;
        if (progress_.videoConfigured && frame.keyFrame && progress_.frameSequence < maximumSequence &&
            progress_.videoPending.size() < static_cast<std::size_t>(videoWindow) &&
            (progress_.frameSequence != 0 || *frame.keyFrame)) {
            packet = VideoWire::packetInPlace(std::move(frame.bytes), frame.headroom, sequence, *frame.keyFrame);
        }
        if (!packet) {
            events_.streamFailed(std::string(text(Text::videoInvalid)));
            return;
        }
        progress_.frameSequence = sequence;
        progress_.videoPending.push_back({sequence, sentAt});
        armVideoDeadline();
    }
    relay_.sendMedia({WebSocketMessage::Kind::binary, std::move(*packet)}, offer_, std::move(sent));
}

void VideoStream::armVideoDeadline() {
    ackDeadline_.reset();
    if (!stream_.video || progress_.videoPending.empty()) return;
    const auto oldest = progress_.videoPending.front();
    const double delay = std::max(shortestDeadline, oldest.sentAt + ackDeadline - loop_.uptime());
    ackDeadline_ = loop_.schedule(delay, false, lifetime_.bind([this, sequence = oldest.sequence] {
        const auto& pending = progress_.videoPending;
        if (!pending.empty() && pending.front().sequence == sequence) {
            events_.streamBroken(std::string(text(Text::videoAckTimedOut)));
        }
    }));
}

void VideoStream::acknowledge(const std::string& offer, std::uint64_t sequence) {
    // An acknowledgement naming another offer was meant for a pairing that is over.
    if (!stream_.frameAck || offer != offer_) return;
    if (stream_.video) {
        const std::size_t released = progress_.acknowledgeVideo(sequence);
        if (released == 0) return;
        capture_->releaseFrame(released);
        armVideoDeadline();
        return;
    }
    if (!progress_.acknowledgeImage(sequence)) return;
    frameBusy_ = false;
    ackDeadline_.reset();
    capture_->releaseFrame(1);
}

}  // namespace rh
