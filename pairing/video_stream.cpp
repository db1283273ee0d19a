#include "pairing/video_stream.h"

#include <algorithm>

#include "texts/owner_texts.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

// How long the controller may take to acknowledge a frame.
constexpr double ackDeadline = 45;
constexpr double shortestDeadline = 0.01;

WebSocketMessage binary(const std::vector<std::uint8_t>& bytes) {
    return {WebSocketMessage::Kind::binary, std::string(bytes.begin(), bytes.end())};
}

}  // namespace

VideoStream::VideoStream(MainLoop& loop, CaptureFactory& captures, RelayChannel& relay, std::string offer,
                         NegotiatedStream stream, bool control, Events& events)
    : loop_(loop), relay_(relay), events_(events) {
    pairing_.offer = std::move(offer);
    pairing_.frameAck = stream.frameAck;
    pairing_.video = stream.video;
    pairing_.quality = stream.quality;
    // A controller that acknowledges frames and controls the pointer draws its own cursor.
    const CaptureSettings settings =
        captureSettings(stream.frameAck, stream.video, stream.quality, !(stream.frameAck && control));

    CaptureCallbacks callbacks;
    callbacks.configuration = lifetime_.bind([this](const VideoConfiguration& c) { configured(c); });
    callbacks.frame = lifetime_.bind([this](std::vector<std::uint8_t> frame, std::optional<bool> keyFrame) {
        sendFrame(std::move(frame), keyFrame);
    });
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
    if (!pairing_.video || pairing_.videoConfigured) return;
    pairing_.videoConfigured = true;
    relay_.sendMedia({WebSocketMessage::Kind::text, VideoWire::configMessage(configuration, pairing_.offer).dump()},
                     pairing_.offer);
}

void VideoStream::sendFrame(std::vector<std::uint8_t> frame, std::optional<bool> keyFrame) {
    StreamProgress pairing = pairing_;
    if (frame.size() > maximumBinaryMessage || (!pairing.video && frameBusy_)) {
        events_.streamFailed(std::string(text(Text::frameTooLarge)));
        return;
    }
    const double sentAt = loop_.uptime();
    std::vector<std::uint8_t> packet;
    std::function<void()> sent;

    if (pairing.frameAck && !pairing.video) {
        const std::uint64_t sequence = pairing.frameSequence + 1;
        auto built = pairing.frameSequence >= maximumSequence ? std::nullopt : FrameWire::packet(frame, sequence);
        if (!built) {
            events_.streamBroken(std::string(text(Text::imageSequenceInvalid)));
            return;
        }
        packet = std::move(*built);
        pairing.frameSequence = sequence;
        pairing.pendingFrame = sequence;
        pairing_ = pairing;
        ackDeadline_ = loop_.schedule(ackDeadline, false, lifetime_.bind([this, sequence] {
            if (pairing_.pendingFrame == sequence) {
                events_.streamBroken(std::string(text(Text::imageAckTimedOut)));
            }
        }));
        frameBusy_ = true;
    } else if (!pairing.video) {
        packet = std::move(frame);
        frameBusy_ = true;
        // Without acknowledgements, a picture that left frees the next one.
        sent = lifetime_.bind([this] {
            frameBusy_ = false;
            capture_->releaseFrame(1);
        });
    } else {
        const std::uint64_t sequence = pairing.frameSequence + 1;
        std::optional<std::vector<std::uint8_t>> built;
        if (pairing.videoConfigured && keyFrame && pairing.frameSequence < maximumSequence &&
            pairing.videoPending.size() < static_cast<std::size_t>(videoWindow) &&
            (pairing.frameSequence != 0 || *keyFrame)) {
            built = VideoWire::packet(frame, sequence, *keyFrame);
        }
        if (!built) {
            events_.streamFailed(std::string(text(Text::videoInvalid)));
            return;
        }
        packet = std::move(*built);
        pairing.frameSequence = sequence;
        pairing.videoPending.push_back({sequence, sentAt});
        pairing_ = pairing;
        armVideoDeadline();
    }
    relay_.sendMedia(binary(packet), pairing_.offer, std::move(sent));
}

void VideoStream::armVideoDeadline() {
    ackDeadline_.reset();
    if (!pairing_.video || pairing_.videoPending.empty()) return;
    const auto oldest = pairing_.videoPending.front();
    const double delay = std::max(shortestDeadline, oldest.sentAt + ackDeadline - loop_.uptime());
    ackDeadline_ = loop_.schedule(delay, false, lifetime_.bind([this, sequence = oldest.sequence] {
        const auto& pending = pairing_.videoPending;
        if (!pending.empty() && pending.front().sequence == sequence) {
            events_.streamBroken(std::string(text(Text::videoAckTimedOut)));
        }
    }));
}

void VideoStream::acknowledge(const std::string& offer, std::uint64_t sequence) {
    if (!pairing_.frameAck) return;
    StreamProgress pairing = pairing_;
    if (pairing.video) {
        const std::size_t released = pairing.acknowledgeVideo(offer, sequence);
        if (released == 0) return;
        pairing_ = pairing;
        capture_->releaseFrame(released);
        armVideoDeadline();
        return;
    }
    if (!pairing.acknowledgeImage(offer, sequence)) return;
    pairing_ = pairing;
    frameBusy_ = false;
    ackDeadline_.reset();
    capture_->releaseFrame(1);
}

// Acknowledgements name their offer: one that names another offer was meant for a pairing that is
// over (or never ours) and changes nothing here.
std::size_t StreamProgress::acknowledgeVideo(const std::string& acknowledgedOffer, std::uint64_t sequence) {
    if (!video || !frameAck || acknowledgedOffer != offer) return 0;
    const auto found = std::find_if(videoPending.begin(), videoPending.end(),
                                    [&](const PendingVideo& entry) { return entry.sequence == sequence; });
    if (found == videoPending.end()) return 0;
    const auto released = static_cast<std::size_t>(found - videoPending.begin()) + 1;
    videoPending.erase(videoPending.begin(), found + 1);
    return released;
}

bool StreamProgress::acknowledgeImage(const std::string& acknowledgedOffer, std::uint64_t sequence) {
    if (acknowledgedOffer != offer || pendingFrame != sequence) return false;
    pendingFrame.reset();
    return true;
}

}  // namespace rh
