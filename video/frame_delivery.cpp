/*
 * Carries one pairing's screen frames from the capture to the controller and turns the
 * controller's acknowledgements back into capture credits. startCapture wires the capture's
 * callbacks; the frame callback feeds sendFrame, which packs the frame as the pairing's mode
 * requires, records what is in flight and queues the packet. handleFrameAck settles what was in
 * flight, updates the deadline and releases credits so that the capture can go on. These steps
 * share the pairing, stream and service state, and late callbacks compare the service generation
 * and the offer to learn that their pairing is gone.
 */
#include <algorithm>

#include "host/remote_host.h"
#include "relay/relay_messages.h"
#include "video/frame_wire.h"

namespace rh {
namespace {

// How long the controller may take to acknowledge a frame.
constexpr double ackDeadline = 45;
// Floor for a deadline that is already due, so that the timer is not given a zero or negative
// delay.
constexpr double shortestDeadline = 0.01;

}  // namespace

void RemoteHost::startCapture(const std::string& offer) {
    if (!pairing_.connected || !currentOffer(offer)) return;
    if (!platform_.permissions.screenCaptureGranted()) {
        platform_.permissions.requestScreenCaptureAccess();
        captureFailed(offer, "请在系统设置 → 隐私与安全性 → 屏幕录制中允许此助手。按系统提示重新打开后连接。");
        return;
    }
    const std::int64_t epoch = service_.generation;
    const Pairing& pairing = *pairing_.pairing;

    CaptureSettings settings;
    settings.frameAck = pairing.frameAck;
    settings.video = pairing.video;
    settings.quality = pairing.quality;
    // A controller that acknowledges frames and controls the pointer draws its own cursor.
    settings.showsCursor = !(pairing.frameAck && pairing.control);
    settings.creditLimit = pairing.video ? videoWindow : 1;
    settings.minimumInterval = rh::settings(pairing.quality).videoPacingInterval;

    // Every callback is void once the connection or the pairing changed.
    auto live = [weak = weak_from_this(), epoch]() -> std::shared_ptr<RemoteHost> {
        // The strong pointer keeps the host alive while a callback uses it; a changed generation
        // answers null just as a destroyed host does.
        auto self = weak.lock();
        return self && self->service_.generation == epoch ? self : nullptr;
    };
    CaptureCallbacks callbacks;
    callbacks.configuration = [live, offer](const VideoConfiguration& configuration) {
        auto self = live();
        if (!self || !self->currentOffer(offer)) return;
        // A reference, not a copy: the flag must stick in the shared pairing, because it limits
        // the configuration to one message and sendFrame refuses video frames until it is set.
        Pairing& current = *self->pairing_.pairing;
        if (!current.video || current.videoConfigured) return;
        current.videoConfigured = true;
        self->send(VideoWire::configMessage(configuration, offer), offer);
    };
    callbacks.frame = [live, offer](std::vector<std::uint8_t> frame, std::optional<bool> keyFrame) {
        auto self = live();
        if (self && self->currentOffer(offer)) self->sendFrame(frame, keyFrame);
    };
    callbacks.failure = [live, offer] {
        if (auto self = live()) self->captureFailed(offer, "屏幕共享已停止，请检查录屏权限后重新连接。");
    };

    auto capture = platform_.captures.makeCapture(settings, std::move(callbacks));
    // Stored before start, since sendFrame drops frames while no capture is set.
    stream_.capture = capture;
    setState("已连接", pairing.control ? "正在共享主显示器 · 已允许键鼠控制。关闭窗口仍运行，可随时暂停或结束连接。"
                                        : "正在共享主显示器 · 仅查看。关闭窗口仍运行，可随时暂停或结束连接。");
    // The capture is held weakly here, so that its own completion callback does not keep it alive.
    capture->start([live, offer, weakCapture = std::weak_ptr<Capture>(capture)](bool started) {
        auto self = live();
        const bool current = self && self->currentOffer(offer);
        if (started) {
            // The pairing ended while the capture was starting.
            if (!current || !self->pairing_.connected) {
                if (auto stale = weakCapture.lock()) stale->stop();
            }
        } else if (current) {
            self->captureFailed(offer, "无法获取主显示器画面，请检查屏幕录制权限后重新连接。");
        }
    });
}

void RemoteHost::sendFrame(const std::vector<std::uint8_t>& frame, std::optional<bool> keyFrame) {
    // A frame that arrives after sharing ended is dropped silently; the checks below treat their
    // findings as failures.
    if (!service_.wanted || !pairing_.connected || !stream_.capture || !relay_.socket || !pairing_.pairing) return;
    Pairing pairing = *pairing_.pairing;
    const std::string offer = pairing.offer;
    // In the image modes only one picture may be in flight, so a second one arriving while
    // frameBusy is set ends the pairing instead of being queued.
    if (frame.size() > maximumBinaryMessage || (!pairing.video && stream_.frameBusy)) {
        captureFailed(offer, "画面编码或发送队列超限，请重新连接。");
        return;
    }
    // Read once, so that the video record below carries the same send time as the stream state.
    stream_.pendingFrameSentAt = platform_.loop.uptime();
    std::vector<std::uint8_t> packet;

    if (pairing.frameAck && !pairing.video) {
        const std::uint64_t sequence = pairing.frameSequence + 1;
        // The last usable number is maximumSequence itself: from maximumSequence - 1 one more
        // packet is built, after that none, as numbers do not wrap around.
        auto built = pairing.frameSequence >= maximumSequence ? std::nullopt : FrameWire::packet(frame, sequence);
        if (!built) {
            transportFailed("画面序列无效，正在重新建立连接。");
            return;
        }
        packet = std::move(*built);
        pairing.frameSequence = sequence;
        pairing.pendingFrame = sequence;
        // The changes were made on a copy and are stored only once the packet exists, so a refused
        // frame leaves the pairing's counters as they were.
        pairing_.pairing = pairing;
        const std::int64_t epoch = service_.generation;
        stream_.frameAckTimer =
            platform_.loop.schedule(ackDeadline, false, [weak = weak_from_this(), epoch, offer, sequence] {
                auto self = weak.lock();
                if (!self || self->service_.generation != epoch || !self->currentOffer(offer)) return;
                // An acknowledged picture no longer matches here, so a timer that fires late does
                // no harm to its successor.
                if (self->pairing_.pairing->pendingFrame == sequence) {
                    self->transportFailed("控制端画面确认超时，正在释放旧连接。");
                }
            });
        stream_.frameBusy = true;
    } else if (!pairing.video) {
        // Without acknowledgements the JPEG goes out bare, with no sequence header and no
        // deadline.
        packet = frame;
        stream_.frameBusy = true;
    } else {
        const std::uint64_t sequence = pairing.frameSequence + 1;
        std::optional<std::vector<std::uint8_t>> built;
        // A video frame needs a configuration sent before it, a known key frame flag, an unused
        // sequence number and room in the window. The stream's first frame, while frameSequence is
        // still 0, must also be a key frame, because a decoder has nothing earlier to build on.
        if (pairing.videoConfigured && keyFrame && pairing.frameSequence < maximumSequence &&
            pairing.videoPending.size() < static_cast<std::size_t>(videoWindow) &&
            (pairing.frameSequence != 0 || *keyFrame)) {
            built = VideoWire::packet(frame, sequence, *keyFrame);
        }
        if (!built) {
            captureFailed(offer, "视频编码或序列无效，请重新连接。");
            return;
        }
        packet = std::move(*built);
        pairing.frameSequence = sequence;
        pairing.videoPending.push_back({sequence, stream_.pendingFrameSentAt});
        pairing_.pairing = pairing;
        armFrameDeadline();
    }
    enqueue(WebSocketMessage{WebSocketMessage::Kind::binary, std::string(packet.begin(), packet.end())}, offer);
}

// One timer serves the whole video window by following its oldest frame. Sending more frames
// re-arms it without extending that frame's time: sent at 100 and re-armed at 130, it has 100 + 45
// - 130 = 15 seconds left.
void RemoteHost::armFrameDeadline() {
    stream_.frameAckTimer.reset();
    if (!pairing_.pairing || !pairing_.pairing->video || pairing_.pairing->videoPending.empty()) return;
    const auto oldest = pairing_.pairing->videoPending.front();
    const double delay = std::max(shortestDeadline, oldest.sentAt + ackDeadline - platform_.loop.uptime());
    const std::int64_t epoch = service_.generation;
    stream_.frameAckTimer = platform_.loop.schedule(
        delay, false, [weak = weak_from_this(), epoch, offer = pairing_.pairing->offer, sequence = oldest.sequence] {
            auto self = weak.lock();
            if (!self || self->service_.generation != epoch || !self->currentOffer(offer)) return;
            const auto& pending = self->pairing_.pairing->videoPending;
            // Fails only if the same frame is still the oldest; an acknowledgement would have
            // moved the front on.
            if (!pending.empty() && pending.front().sequence == sequence) {
                self->transportFailed("视频画面确认超时，正在释放旧连接。");
            }
        });
}

void RemoteHost::handleFrameAck(const nlohmann::json& message) {
    if (!pairing_.connected || !pairing_.pairing || !pairing_.pairing->frameAck) return;
    // The message must hold exactly these three members; anything else is ignored and the pairing
    // goes on.
    if (message.size() != 3 || !message.contains("type") || !message.contains("offer") || !message.contains("seq")) {
        return;
    }
    const auto offer = stringMember(message, "offer");
    if (!offer) return;
    const auto sequence = FrameWire::sequence(&message.at("seq"));
    if (!sequence) return;

    Pairing pairing = *pairing_.pairing;
    if (pairing.video) {
        // Works on the copy, and a count of 0 leaves the stored pairing, the credits and the
        // deadline untouched. Otherwise the count is what the capture gets back as credits, and
        // the deadline moves to the oldest frame still pending.
        const std::size_t released = pairing.acknowledgeVideo(*offer, *sequence);
        if (released == 0) return;
        pairing_.pairing = pairing;
        if (stream_.capture) stream_.capture->releaseFrame(released);
        armFrameDeadline();
        return;
    }
    if (!pairing.acknowledgeImage(*offer, *sequence)) return;
    pairing_.pairing = pairing;
    // The slot is freed before the credit is released, as sendFrame would fail the pairing if the
    // next picture found it busy.
    stream_.frameBusy = false;
    stream_.frameAckTimer.reset();
    if (stream_.capture) stream_.capture->releaseFrame(1);
    stream_.pendingFrameSentAt = 0;
}

void RemoteHost::captureFailed(const std::string& offer, const std::string& text) {
    // A failure reported for an earlier offer must not end the pairing that replaced it.
    if (!currentOffer(offer)) return;
    send({{"type", "error"}, {"offer", offer}});
    endPairing(false);
    // Set after endPairing, so that the reason is the status text that remains.
    setState("在线等待", text);
}

}  // namespace rh
