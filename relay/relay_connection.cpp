#include "relay/relay_connection.h"

#include "protocol/json_members.h"
#include "protocol/messages.h"
#include "protocol/wire.h"
#include "relay/registration_failure.h"
#include "texts/owner_texts.h"

namespace rh {
namespace {

constexpr double registrationDeadline = 15;
constexpr double heartbeatInterval = 20;
constexpr std::uint16_t goingAway = 1001;

WebSocketEndpoint endpointOf(const RelayAddress& relay) {
    return WebSocketEndpoint{relay.secure(), relay.host, relay.port, relay.path, relay.trustedCertificates};
}

}  // namespace

RelayConnection::RelayConnection(MainLoop& loop, WebSocketFactory& sockets, Settings settings, Delegate& delegate)
    : loop_(loop), delegate_(delegate), settings_(std::move(settings)) {
    socket_ = sockets.makeTask(endpointOf(settings_.relay));
    // The failure is reported from the loop, not from inside the send: the sender (a pairing
    // answering its controller, say) may be among what the failure ends, and must not be
    // destroyed under its own call.
    outbound_ = std::make_shared<OutboundChannel>(
        socket_, [&loop = loop_, failed = lifetime_.bind([this](const std::string& reason) {
                     delegate_.transportFailed(reason);
                 })](std::string reason) { loop.post([failed, reason]() mutable { failed(reason); }); });
    socket_->setMaximumMessageSize(wire::maximumTextMessage);
    socket_->start();
    send(protocol::hello(settings_.key, settings_.name));
    receive();
    watchdog_ = loop_.schedule(registrationDeadline, false, lifetime_.bind([this] {
        if (!registered_) delegate_.transportFailed(std::string(text(Text::registrationTimedOut)));
    }));
    heartbeat_ = loop_.schedule(heartbeatInterval, true, lifetime_.bind([this] { heartbeat(); }));
}

RelayConnection::~RelayConnection() {
    // Completions still on their way find the lifetime over; the socket reports nothing more.
    outbound_->close();
    socket_->cancel(goingAway);
}

void RelayConnection::send(const nlohmann::json& message) {
    std::string text;
    try {
        text = message.dump();  // refuses text that is not valid UTF-8
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (text.size() > wire::maximumTextMessage) return;
    outbound_->send(WebSocketMessage{WebSocketMessage::Kind::text, std::move(text)});
}

void RelayConnection::sendMedia(WebSocketMessage message, const std::string& offer, std::function<void()> sent) {
    outbound_->sendMedia(std::move(message), offer, std::move(sent));
}

void RelayConnection::receive() {
    auto arrived = lifetime_.bind([this](std::optional<WebSocketMessage> message, std::optional<std::string> error) {
        received(std::move(message), error);
    });
    socket_->receive([&loop = loop_, arrived](std::optional<WebSocketMessage> message, std::optional<std::string> error) {
        loop.post([arrived, message = std::move(message), error = std::move(error)]() mutable {
            arrived(std::move(message), std::move(error));
        });
    });
}

void RelayConnection::received(std::optional<WebSocketMessage> message, const std::optional<std::string>& error) {
    if (!message) {
        // A refused certificate is told apart: the owner (or the administrator) can act on it.
        if (error && error->starts_with(certificateRefusedPrefix)) {
            const std::string reason = error->substr(certificateRefusedPrefix.size());
            delegate_.transportFailed(format(Text::relayCertificateRefused, {reason}));
            return;
        }
        delegate_.transportFailed(std::string(text(Text::receiveFailed)));
        return;
    }
    protocol::ReadMessage read;
    if (message->kind == WebSocketMessage::Kind::text && message->data.size() <= wire::maximumTextMessage) {
        read = protocol::read(message->data);
    }
    if (!read.value.is_object()) {
        delegate_.protocolFault(std::string(text(Text::protocolMessage)));
        return;
    }
    // The next message is read only once this one is handled, and only if the connection lives on.
    const auto alive = lifetime_.watch();
    // Damaged text is refused by each type's own checks, which take U+FFFD for no identifier,
    // nonce, proof or name; only input's free text would take it, so damaged input goes no further.
    const auto* type = protocol::stringAt(read.value, wire::member::type);
    const bool damagedInput = read.damaged && type && *type == wire::type::input;
    if (!damagedInput) dispatch(read.value);
    if (!alive.expired()) receive();
}

void RelayConnection::dispatch(const nlohmann::json& message) {
    namespace type = wire::type;
    const auto* kind = protocol::stringAt(message, wire::member::type);
    if (!kind) {
        delegate_.protocolFault(std::string(text(Text::protocolType)));
    } else if (*kind == type::ready) {
        ready(protocol::parseReady(message));
    } else if (*kind == type::offer) {
        if (const auto offer = protocol::parseOffer(message)) delegate_.offerReceived(*offer);
    } else if (*kind == type::authenticate) {
        if (const auto answer = protocol::parseAuthenticate(message)) delegate_.authenticateReceived(*answer);
    } else if (*kind == type::accepted) {
        if (const auto accepted = protocol::parseAccepted(message)) delegate_.acceptedReceived(*accepted);
    } else if (*kind == type::frameAck) {
        if (const auto ack = protocol::parseFrameAck(message)) delegate_.frameAckReceived(ack->offer, ack->sequence);
    } else if (*kind == type::viewerLeft) {
        if (const auto offer = protocol::pairingNamed(message)) delegate_.pairingGone(*offer);
    } else if (*kind == type::input) {
        delegate_.inputReceived(protocol::parseInput(message));
    } else if (*kind == type::error) {
        if (const auto offer = protocol::pairingNamed(message)) {
            delegate_.pairingGone(*offer);
            return;
        }
        const auto failure = RegistrationFailure::classify(message, registered_);
        if (failure.retry) {
            delegate_.transportFailed(std::string(text(Text::registrationBusy)));
        } else {
            delegate_.protocolFault(format(Text::registrationRefused, {failure.code}));
        }
    } else {
        delegate_.protocolFault(std::string(text(Text::protocolType)));
    }
}

void RelayConnection::ready(const std::optional<protocol::ReadyMessage>& message) {
    if (registered_) return;
    if (!message || message->deviceId != settings_.deviceId) {
        delegate_.protocolFault(std::string(text(Text::deviceIdMismatch)));
        return;
    }
    registered_ = true;
    watchdog_.reset();
    delegate_.registered();
}

void RelayConnection::heartbeat() {
    // A pong still missing a whole period later means a half-open connection: without this
    // check a connection that silently stopped answering would never be noticed.
    if (pongOutstanding_) {
        delegate_.transportFailed(std::string(text(Text::heartbeatLost)));
        return;
    }
    pongOutstanding_ = true;
    auto answered = lifetime_.bind([this](bool failed) {
        if (failed) {
            delegate_.transportFailed(std::string(text(Text::heartbeatLost)));
            return;
        }
        pongOutstanding_ = false;
    });
    socket_->sendPing([&loop = loop_, answered](std::optional<std::string> error) mutable {
        loop.post([answered, failed = error.has_value()]() mutable { answered(failed); });
    });
}

}  // namespace rh
