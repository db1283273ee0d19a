#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rh::server {

// WebSocket close codes the relay uses.
namespace CloseCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::uint16_t policy = 1008;
inline constexpr std::uint16_t tooBig = 1009;
}  // namespace CloseCode

// What the relay's logic needs of one WebSocket connection. Every operation returns at once;
// the transport writes messages in call order, each whole, and never calls back into the relay
// from inside one of these operations.
class Link {
public:
    virtual ~Link() = default;

    virtual void sendText(std::string text) = 0;
    virtual void sendBinary(std::string bytes) = 0;
    // A ping; its pong is reported to the relay.
    virtual void ping() = 0;
    // A close frame after everything already queued; the connection ends when the peer answers
    // it, or after a short grace. Messages queued afterwards are dropped.
    virtual void close(std::uint16_t code) = 0;
    // Forgets the queued messages that have not started on their way.
    virtual void discardQueued() = 0;
    // Ends the connection at once, without a close frame.
    virtual void abort() = 0;
    // Bytes queued and not yet handed to the network, the message being written included.
    virtual std::size_t queuedBytes() const = 0;
};

}  // namespace rh::server
