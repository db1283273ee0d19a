#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "server/options.h"
#include "server/relay.h"

namespace rh::server {

// A start-up failure that lies in the arguments (an unreadable certificate or key).
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The relay on the network: one listening socket serving HTTP (the page, /healthz, /metrics)
// and the two WebSocket paths, plain or TLS, everything on one thread that also drives the
// relay's logic.
class RelayServer {
public:
    // Binds and listens. Throws ArgumentError for the TLS files, std::runtime_error otherwise,
    // each with a one-line reason.
    RelayServer(const ServerOptions& options, Relay::Log log);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // "127.0.0.1:PORT" or "[::1]:PORT", the port as bound.
    std::string boundAddress() const;
    bool secure() const;

    // Serves until SIGINT or SIGTERM, then closes every connection (WebSockets as going away)
    // and returns. SIGHUP reloads the certificate and key for new connections.
    void run();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace rh::server
