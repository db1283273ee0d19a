#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rh {

// One whole WebSocket message.
struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;  // UTF-8 text or raw bytes
    bool operator==(const WebSocketMessage&) const = default;
};

// Where a task connects: ws (plain) or wss (TLS with the system CA store plus
// `trustedCertificates`, SNI and host-name verification) to host:port, requesting `target` (path
// and query).
struct WebSocketEndpoint {
    bool secure = false;
    std::string host;
    std::uint16_t port = 0;
    std::string target;
    std::string trustedCertificates;  // PEM; trusted besides the system's store
};

// How a task's error starts when the server's certificate was refused (an unknown issuer, another
// name, expired...); the TLS library's reason follows.
inline constexpr std::string_view certificateRefusedPrefix = "certificate refused: ";

// A client WebSocket connection. Completions run on the transport's own thread, never on the
// caller's, each exactly once; callers move them to their own thread before touching state.
// After cancel, completions still pending may report errors.
class WebSocketTask {
public:
    using SendCompletion = std::function<void(std::optional<std::string> error)>;
    // Exactly one of message and error is set.
    using ReceiveCompletion =
        std::function<void(std::optional<WebSocketMessage> message, std::optional<std::string> error)>;
    using PongCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~WebSocketTask() = default;

    // An inbound message larger than this fails the pending receive instead of being delivered.
    virtual void setMaximumMessageSize(std::size_t bytes) = 0;
    // Starts the opening handshake; its failure surfaces as a failed receive or send.
    virtual void start() = 0;
    // Messages leave in call order; the completion reports once the connection accepted the
    // message, or the error that prevented it. Safe from any thread (the connection's outbound
    // queue calls it from capture queues and from the transport's own completions).
    virtual void send(WebSocketMessage message, SendCompletion completion) = 0;
    // Delivers the next whole message or an error. At most one receive is outstanding.
    virtual void receive(ReceiveCompletion completion) = 0;
    // Sends a ping; the completion runs when the pong arrives, or with an error when the
    // connection fails first.
    virtual void sendPing(PongCompletion completion) = 0;
    // Closes with the code and no reason.
    virtual void cancel(std::uint16_t closeCode) = 0;
};

class WebSocketFactory {
public:
    virtual ~WebSocketFactory() = default;
    // A task that does nothing until started.
    virtual std::shared_ptr<WebSocketTask> makeTask(const WebSocketEndpoint& endpoint) = 0;
};

}  // namespace rh
