#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "identity/security_tools.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "platform/websocket.h"
#include "protocol/inbound.h"
#include "protocol/relay_channel.h"
#include "relay/outbound_channel.h"

namespace rh {

// One attempt at the relay: the WebSocket, the hello, the registration watchdog, the heartbeat and
// the outbound queue. It reads every message from the relay, checks what belongs to the connection
// itself (registration, the message's form and type) and hands the rest to its delegate as typed
// events, in arrival order, on the main thread. Its outbound queue is shared with the capture
// queues that give it their frames (OutboundChannel). Destroying it closes the socket with 1001
// (going away) and voids every completion and timer it started.
class RelayConnection final : public RelayChannel {
public:
    // What the connection reports. A handler may destroy the connection.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The relay confirmed the registration under this device's ID.
        virtual void registered() = 0;
        // Each message arrives read and checked as protocol/inbound.h describes; one that fails
        // its checks is dropped.
        virtual void offerReceived(const protocol::OfferMessage& message) = 0;
        virtual void authenticateReceived(const protocol::AuthenticateMessage& message) = 0;
        virtual void acceptedReceived(const protocol::AcceptedMessage& message) = 0;
        // A well-formed acknowledgement: exactly "type", "offer" and "seq".
        virtual void frameAckReceived(const std::string& offer, std::uint64_t sequence) = 0;
        virtual void inputReceived(const protocol::InputMessage& message) = 0;
        // "viewer-left", or the relay's "error" naming a pairing.
        virtual void pairingGone(const std::string& offer) = 0;
        // The connection broke; `reason` is the owner-facing text. Nothing more is reported.
        virtual void transportFailed(const std::string& reason) = 0;
        // The relay broke the protocol; `text` tells the owner. Nothing more is reported.
        virtual void protocolFault(const std::string& text) = 0;
    };

    struct Settings {
        RelayAddress relay;
        std::string key;       // the device key, sent in the hello
        std::string deviceId;  // what the relay's "ready" must name
        std::string name;      // the computer name, as the hello carries it
    };

    // Opens the socket and queues the hello; the registration watchdog (15 s) and the heartbeat
    // (a ping every 20 s) start now.
    RelayConnection(MainLoop& loop, WebSocketFactory& sockets, Settings settings, Delegate& delegate);
    ~RelayConnection() override;
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    bool registered() const { return registered_; }

    void send(const nlohmann::json& message) override;
    void sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent = {}) override;
    std::shared_ptr<MediaChannel> media() override { return outbound_; }
    void allowMedia(const std::string& offer) override { outbound_->allowMedia(offer); }
    void purgeMedia() override { outbound_->purgeMedia(); }

private:
    void receive();
    void received(std::optional<WebSocketMessage> message, const std::optional<std::string>& error);
    void dispatch(const nlohmann::json& message);
    void ready(const std::optional<protocol::ReadyMessage>& message);
    void heartbeat();

    MainLoop& loop_;
    Delegate& delegate_;
    const Settings settings_;
    std::shared_ptr<WebSocketTask> socket_;
    // Shared with the capture queues that feed it media.
    std::shared_ptr<OutboundChannel> outbound_;
    bool registered_ = false;
    // A ping whose pong has not come back yet.
    bool pongOutstanding_ = false;
    std::unique_ptr<Timer> watchdog_;
    std::unique_ptr<Timer> heartbeat_;
    Lifetime lifetime_;
};

}  // namespace rh
