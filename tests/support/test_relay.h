#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/websocket.h"

namespace rh::test {

// How long the relay's scripted operations wait by default.
inline constexpr std::chrono::milliseconds kRelayWait{5000};

// One client connection on the test relay, seen from the relay's side. Every operation is
// bounded by its timeout; a connection that has ended answers at once with nothing or false.
class RelayConnection {
public:
    virtual ~RelayConnection() = default;

    // The request target and Host header of the client's opening handshake.
    virtual std::string target() const = 0;
    virtual std::string hostHeader() const = 0;

    // The next message from the client, text or binary; nothing on timeout or once the
    // connection has ended and every message that came before the end was taken.
    virtual std::optional<WebSocketMessage> receive(std::chrono::milliseconds timeout = kRelayWait) = 0;
    // The next message parsed as JSON; nothing on timeout, at the end, or when the message
    // (which is then consumed) is binary or not JSON.
    std::optional<nlohmann::json> receiveJSON(std::chrono::milliseconds timeout = kRelayWait);

    // Sends one message of any size and answers whether it was written in time.
    virtual bool send(WebSocketMessage message, std::chrono::milliseconds timeout = kRelayWait) = 0;
    bool sendText(std::string text, std::chrono::milliseconds timeout = kRelayWait);
    bool sendJSON(const nlohmann::json& value, std::chrono::milliseconds timeout = kRelayWait);
    bool sendBinary(std::string bytes, std::chrono::milliseconds timeout = kRelayWait);

    // Runs the close handshake with `code`; true once the client answered in time.
    virtual bool close(std::uint16_t code, std::chrono::milliseconds timeout = kRelayWait) = 0;
    // Closes the TCP connection without a close frame.
    virtual void drop() = 0;
    // Stops reading for good, leaving the connection half-open: pings stay unanswered and the
    // client's close frame unseen. Afterwards the relay can only drop the connection.
    virtual void stopReading() = 0;
    // After stopReading: whether bytes from the client arrived (and lie unread) within the timeout.
    virtual bool waitForUnreadData(std::chrono::milliseconds timeout = kRelayWait) = 0;

    // Whether the connection ended (either side, any way) within the timeout.
    virtual bool waitForEnd(std::chrono::milliseconds timeout = kRelayWait) = 0;
    // Waits for the end; the code of the client's close frame if it sent one.
    virtual std::optional<std::uint16_t> clientCloseCode(std::chrono::milliseconds timeout = kRelayWait) = 0;
};

// A WebSocket server on 127.0.0.1 (or another address of this machine) with an ephemeral port and
// its own thread, playing the relay (and through it the controller) for tests. Optionally TLS with a self-signed certificate made
// at start-up for the given names (addresses become IP entries, the rest DNS entries).
class TestRelay {
public:
    struct Options {
        bool tls = false;
        std::vector<std::string> certificateNames = {"127.0.0.1"};
        // The IPv4 address it listens on, e.g. one of a network namespace's own links.
        std::string address = "127.0.0.1";
    };

    TestRelay();
    explicit TestRelay(Options options);
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    std::uint16_t port() const;
    // ws://ADDRESS:PORT + target (wss:// with TLS).
    std::string url(std::string_view target = "/browser/v2/socket") const;
    WebSocketEndpoint endpoint(std::string_view target = "/browser/v2/socket") const;
    // The certificate in PEM form (TLS only), e.g. to trust it through SSL_CERT_FILE.
    const std::string& certificatePEM() const;

    // The next client whose opening handshake completed; nothing on timeout.
    std::shared_ptr<RelayConnection> accept(std::chrono::milliseconds timeout = kRelayWait);

    struct Core;  // the I/O side, shared with the connections

private:
    std::shared_ptr<Core> core_;
};

// A port on 127.0.0.1 that is bound but not listening, so a connection to it is refused.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The controller's side of a pairing.

// `bytes` random bytes as lowercase hex text.
std::string randomHex(std::size_t bytes);
inline std::string randomOfferID() {
    return randomHex(16);
}
inline std::string randomNonce() {
    return randomHex(32);
}

// Lowercase hex of HMAC-SHA256(PBKDF2-SHA256(password, salt, iterations, 32), nonce text), the
// salt given as the hex text of the challenge. Throws std::invalid_argument for a malformed salt.
std::string controllerProof(std::string_view password, std::string_view saltHex, int iterations,
                            std::string_view nonce);

// {"type":"offer","offer":…,"nonce":…}
nlohmann::json offerMessage(const std::string& offer, const std::string& nonce);
// The "authenticate" answering `challenge` (its "offer", "salt" and "iterations"); nothing when
// the challenge lacks them.
std::optional<nlohmann::json> authenticateMessage(const nlohmann::json& challenge, std::string_view password,
                                                  const std::string& nonce);

}  // namespace rh::test
