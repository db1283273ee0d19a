#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/websocket.h"

namespace rh::test {

// How long the client's blocking operations wait by default.
inline constexpr std::chrono::milliseconds kClientWait{5000};

// How a test client reaches the server on 127.0.0.1.
struct ClientOptions {
    bool tls = false;
    // The certificate to trust, in PEM form; the server must present it for 127.0.0.1.
    std::string trustedCertificatePEM;
    // The local address to connect from, e.g. another loopback address to be another source.
    std::string localAddress;
    // SO_RCVBUF before connecting, to make a slow reader slow at once; 0 keeps the default.
    int receiveBuffer = 0;
    // Header fields added to the WebSocket handshake or the HTTP request, in order.
    std::vector<std::pair<std::string, std::string>> headers;
};

// A WebSocket client for tests, with its own I/O thread, reading continuously into an inbox.
// Every operation is bounded by its timeout; a connection that has ended answers at once.
class WebSocketClient {
public:
    // Connects to 127.0.0.1:port and opens `target`; nothing when the connection or either
    // handshake fails (with the reason in `failure`, if given).
    static std::unique_ptr<WebSocketClient> connect(std::uint16_t port, const std::string& target,
                                                    const ClientOptions& options = {},
                                                    std::string* failure = nullptr);
    virtual ~WebSocketClient() = default;

    // The next message from the server; nothing on timeout, or at the end once every message
    // that came before it was taken.
    virtual std::optional<WebSocketMessage> receive(std::chrono::milliseconds timeout = kClientWait) = 0;
    // The next message parsed as JSON; nothing on timeout, at the end, or when it (which is
    // then consumed) is binary or not JSON.
    std::optional<nlohmann::json> receiveJSON(std::chrono::milliseconds timeout = kClientWait);

    // Sends one message and answers whether it was written in time.
    virtual bool send(WebSocketMessage message, std::chrono::milliseconds timeout = kClientWait) = 0;
    bool sendJSON(const nlohmann::json& value, std::chrono::milliseconds timeout = kClientWait);
    bool sendText(std::string text, std::chrono::milliseconds timeout = kClientWait);
    bool sendBinary(std::string bytes, std::chrono::milliseconds timeout = kClientWait);

    // Runs the close handshake; true once the server answered in time.
    virtual bool close(std::uint16_t code = 1000, std::chrono::milliseconds timeout = kClientWait) = 0;
    // Closes the TCP connection without a close frame.
    virtual void drop() = 0;
    // Reads no further message after the one under way: pings go unanswered and data piles up.
    virtual void stopReading() = 0;

    // Whether the connection ended within the timeout.
    virtual bool waitForEnd(std::chrono::milliseconds timeout = kClientWait) = 0;
    // Waits for the end; the code of the server's close frame if it sent one.
    virtual std::optional<std::uint16_t> serverCloseCode(std::chrono::milliseconds timeout = kClientWait) = 0;
};

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lowercase
    std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port (the connection closes after it); nothing when no
// answer came within the timeout.
std::optional<HttpAnswer> httpRequest(std::uint16_t port, const std::string& method,
                                      const std::string& target, const ClientOptions& options = {},
                                      std::chrono::milliseconds timeout = kClientWait);

}  // namespace rh::test
