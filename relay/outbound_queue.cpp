#include "host/remote_host.h"
#include "relay/relay_messages.h"

namespace rh {
namespace {

// Waiting entries; the one being sent has already left the queue.
constexpr std::size_t queueLimit = 8;

}  // namespace

void RemoteHost::send(const nlohmann::json& message, const std::optional<std::string>& mediaOffer) {
    std::string text;
    try {
        text = message.dump();  // refuses text that is not valid UTF-8
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (text.size() > maximumTextMessage) return;
    enqueue(WebSocketMessage{WebSocketMessage::Kind::text, std::move(text)}, mediaOffer);
}

void RemoteHost::enqueue(WebSocketMessage message, const std::optional<std::string>& mediaOffer) {
    if (!relay_.socket) return;
    if (relay_.outbound.size() >= queueLimit) {
        transportFailed("发送队列拥塞，正在释放旧连接。");
        return;
    }
    relay_.outbound.push_back({std::move(message), mediaOffer});
    sendNext();
}

void RemoteHost::sendNext() {
    while (!relay_.sending && !relay_.outbound.empty() && relay_.socket) {
        OutboundEntry entry = std::move(relay_.outbound.front());
        relay_.outbound.pop_front();
        // Media of a pairing that has ended is never sent.
        if (entry.mediaOffer && (!currentOffer(*entry.mediaOffer) || !pairing_.connected)) continue;

        relay_.sending = true;
        const std::int64_t epoch = service_.generation;
        const bool binary = entry.message.kind == WebSocketMessage::Kind::binary;
        relay_.socket->send(std::move(entry.message), [weak = weak_from_this(), &loop = platform_.loop, epoch, binary,
                                                       offer = entry.mediaOffer](std::optional<std::string> error) {
            loop.post([weak, epoch, binary, offer, failed = error.has_value()] {
                auto self = weak.lock();
                if (!self || self->service_.generation != epoch) return;
                self->relay_.sending = false;
                if (failed) {
                    self->transportFailed("无法发送连接消息。");
                    return;
                }
                // Without acknowledgements, a picture that left frees the next one.
                const auto& pairing = self->pairing_.pairing;
                if (binary && offer && pairing && pairing->offer == *offer && !pairing->frameAck) {
                    self->stream_.frameBusy = false;
                    if (self->stream_.capture) self->stream_.capture->releaseFrame(1);
                }
                self->sendNext();
            });
        });
        return;
    }
}

bool RemoteHost::currentOffer(const std::string& offer) const {
    return pairing_.pairing && pairing_.pairing->offer == offer;
}

}  // namespace rh
