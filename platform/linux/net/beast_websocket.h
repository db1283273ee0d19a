#pragma once

#include <memory>
#include <thread>

#include "platform/websocket.h"

namespace rh {

// WebSocket client tasks on Boost.Beast, all served by one I/O thread that the factory owns.
// wss uses the system CA store (honouring SSL_CERT_FILE and SSL_CERT_DIR) plus the endpoint's own
// trusted certificates, SNI for names and verification of the name or address; a refused
// certificate fails the task with an error that starts with certificateRefusedPrefix.
//
// Every completion runs on the I/O thread, exactly once, and never after the factory is gone:
// destroying the factory ends all of its connections (a close already under way gets a short
// grace to finish), runs the completions still pending with errors and joins the thread. It must
// not be destroyed from inside a completion. A task kept after its factory is gone does nothing
// and never calls back.
class BeastWebSocketFactory final : public WebSocketFactory {
public:
    BeastWebSocketFactory();
    ~BeastWebSocketFactory() override;
    BeastWebSocketFactory(const BeastWebSocketFactory&) = delete;
    BeastWebSocketFactory& operator=(const BeastWebSocketFactory&) = delete;

    std::shared_ptr<WebSocketTask> makeTask(const WebSocketEndpoint& endpoint) override;

    struct Io;  // the I/O context, TLS context and live tasks, shared with the tasks

private:
    std::shared_ptr<Io> io_;
    std::thread thread_;
};

}  // namespace rh
