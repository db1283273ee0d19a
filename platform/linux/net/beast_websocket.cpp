#include "platform/linux/net/beast_websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace rh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

class BeastTaskBase;

// How long a cancelled connection may take to finish its close handshake (including a send
// that was already on the wire) before the socket is simply closed.
constexpr std::chrono::seconds kCloseGrace{3};

std::string describe(const char* stage, const error_code& ec) {
    return std::string(stage) + ": " + ec.message();
}

bool isIPAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The Host header: the port is left out when it is the scheme's default; IPv6 literals get brackets.
std::string hostHeader(const WebSocketEndpoint& endpoint) {
    std::string host =
        endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    const std::uint16_t defaultPort = endpoint.secure ? 443 : 80;
    if (endpoint.port != defaultPort) host += ":" + std::to_string(endpoint.port);
    return host;
}

// A client TLS context that verifies peers against the system's store (honouring SSL_CERT_FILE
// and SSL_CERT_DIR), plus `trusted` (PEM certificates) when given. Nothing when `trusted` does not
// load.
std::unique_ptr<asio::ssl::context> clientContext(const std::string& trusted) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    if (!trusted.empty()) {
        error_code ec;
        tls->add_certificate_authority(asio::buffer(trusted), ec);
        if (ec) return nullptr;
    }
    return tls;
}

}  // namespace

struct BeastWebSocketFactory::Io {
    Io() : tls(std::move(*clientContext({}))) {}

    // Queues `handler` on the I/O thread unless the factory is shutting down; answers whether it
    // was queued. Guarded so that nothing lands on the queue after the thread has been told to end.
    template <class Handler>
    bool post(Handler&& handler) {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        asio::post(context, std::forward<Handler>(handler));
        return true;
    }

    asio::io_context context;
    asio::ssl::context tls;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};

    std::mutex mutex;  // guards stopped and tasks
    bool stopped = false;
    std::vector<std::weak_ptr<BeastTaskBase>> tasks;
};

namespace {

using Io = BeastWebSocketFactory::Io;

// The stream-independent part of a task: state, the outbound queue, the pending receive and
// the pings awaiting their pongs. Public operations only post to the I/O thread; everything
// else runs there, so the members need no lock.
class BeastTaskBase : public WebSocketTask, public std::enable_shared_from_this<BeastTaskBase> {
public:
    BeastTaskBase(std::shared_ptr<Io> io, WebSocketEndpoint endpoint)
        : io_(std::move(io)), endpoint_(std::move(endpoint)), closeDeadline_(io_->context) {}

    void setMaximumMessageSize(std::size_t bytes) override {
        io_->post([self = shared_from_this(), bytes] { self->applyMaximumMessageSize(bytes); });
    }

    void start() override {
        io_->post([self = shared_from_this()] {
            if (self->state_ != State::idle) return;
            self->state_ = State::connecting;
            self->startConnect();
        });
    }

    void send(WebSocketMessage message, SendCompletion completion) override {
        io_->post([self = shared_from_this(), message = std::move(message),
                   completion = std::move(completion)]() mutable {
            if (self->finishing()) return completion(self->error_);
            self->outbound_.push_back({Outbound::Kind::message, std::move(message), std::move(completion)});
            self->pump();
        });
    }

    void receive(ReceiveCompletion completion) override {
        io_->post([self = shared_from_this(), completion = std::move(completion)]() mutable {
            if (self->finishing()) return completion(std::nullopt, self->error_);
            if (self->receive_) return completion(std::nullopt, "a receive is already outstanding");
            self->receive_ = std::move(completion);
            self->readIfWanted();
        });
    }

    void sendPing(PongCompletion completion) override {
        io_->post([self = shared_from_this(), completion = std::move(completion)]() mutable {
            if (self->finishing()) return completion(self->error_);
            const std::uint64_t id = ++self->lastPing_;
            self->pings_.emplace(id, std::move(completion));
            Outbound ping{Outbound::Kind::ping};
            ping.id = id;
            self->outbound_.push_back(std::move(ping));
            self->pump();
        });
    }

    void cancel(std::uint16_t closeCode) override {
        io_->post([self = shared_from_this(), closeCode] {
            switch (self->state_) {
                case State::idle:
                case State::connecting:
                    self->end("the connection was cancelled");
                    break;
                case State::open:
                    self->beginClose(closeCode);
                    break;
                case State::closing:
                case State::closed:
                    break;
            }
        });
    }

    // Called on the I/O thread when the factory goes. A close under way keeps its grace.
    void shutdown() {
        if (state_ != State::closing) end("the WebSocket transport was shut down");
    }

protected:
    enum class State { idle, connecting, open, closing, closed };

    struct Outbound {
        enum class Kind { message, ping, close };
        Kind kind;
        WebSocketMessage message;   // Kind::message; kept alive until its write has finished
        SendCompletion completion;  // Kind::message; empty once it has been called
        std::uint64_t id = 0;       // Kind::ping: the payload; Kind::close: the code
    };

    // Provided by the stream-specific part; all run on the I/O thread.
    virtual void applyMaximumMessageSize(std::size_t bytes) = 0;
    virtual void startConnect() = 0;
    virtual void startRead() = 0;
    virtual void startWrite(const Outbound& item) = 0;
    virtual void closeTransport() = 0;

    bool finishing() const { return state_ == State::closing || state_ == State::closed; }

    // The opening handshake succeeded: start whatever waited for it.
    void opened() {
        state_ = State::open;
        readIfWanted();
        pump();
    }

    void readIfWanted() {
        if (state_ != State::open || !receive_ || reading_) return;
        reading_ = true;
        startRead();
    }

    // Starts the next outbound item. Beast allows one write at a time, and sharing one queue for
    // messages, pings and the close frame also keeps them in call order.
    void pump() {
        if (writing_ || outbound_.empty() || (state_ != State::open && state_ != State::closing)) return;
        writing_ = true;
        startWrite(outbound_.front());
    }

    void written(const error_code& ec) {
        writing_ = false;
        Outbound item = std::move(outbound_.front());
        outbound_.pop_front();
        if (item.kind == Outbound::Kind::close) return end(error_);
        if (ec) {
            const std::string error = describe("send", ec);
            if (item.completion) item.completion(error);
            return end(error);
        }
        if (item.completion) item.completion(std::nullopt);
        pump();
    }

    void received(const error_code& ec, WebSocketMessage message) {
        reading_ = false;
        if (state_ != State::open) return;  // the receive was already failed by cancel or end
        if (ec == websocket::error::closed) return end(closedByPeer());
        if (ec) return end(describe("receive", ec));
        auto completion = std::exchange(receive_, nullptr);
        completion(std::move(message), std::nullopt);
    }

    // A pong answers the ping whose id it carries and, as a peer may answer only the latest of
    // several pings, every earlier one too. Pongs that match no ping are ignored.
    void pongArrived(std::string_view payload) {
        std::uint64_t id = 0;
        const char* last = payload.data() + payload.size();
        const auto [stop, ec] = std::from_chars(payload.data(), last, id);
        if (ec != std::errc() || stop != last) return;
        std::vector<PongCompletion> answered;
        while (!pings_.empty() && pings_.begin()->first <= id) {
            answered.push_back(std::move(pings_.begin()->second));
            pings_.erase(pings_.begin());
        }
        for (auto& completion : answered) completion(std::nullopt);
    }

    // The connection is finished: the transport is released and every completion still pending
    // runs with `error`, oldest first. Idempotent.
    void end(const std::string& error) {
        if (state_ == State::closed) return;
        state_ = State::closed;
        if (error_.empty()) error_ = error;
        closeDeadline_.cancel();
        closeTransport();

        auto receive = std::exchange(receive_, nullptr);
        std::vector<SendCompletion> sends;
        for (auto& item : outbound_) {
            if (item.completion) sends.push_back(std::exchange(item.completion, nullptr));
        }
        // The item being written stays until its handler runs: Beast may still read its bytes.
        if (writing_) {
            outbound_.erase(outbound_.begin() + 1, outbound_.end());
        } else {
            outbound_.clear();
        }
        auto pings = std::exchange(pings_, {});

        if (receive) receive(std::nullopt, error_);
        for (auto& completion : sends) completion(error_);
        for (auto& [id, completion] : pings) completion(error_);
    }

    // Cancel on an open connection: everything pending fails now, except a message already on
    // the wire, which finishes first; then the close frame goes out. The deadline bounds a peer
    // that never answers the close or never reads.
    void beginClose(std::uint16_t closeCode) {
        state_ = State::closing;
        error_ = "the connection was cancelled";

        auto receive = std::exchange(receive_, nullptr);
        std::vector<SendCompletion> sends;
        const auto firstWaiting = outbound_.begin() + (writing_ ? 1 : 0);
        for (auto it = firstWaiting; it != outbound_.end(); ++it) {
            if (it->completion) sends.push_back(std::move(it->completion));
        }
        outbound_.erase(firstWaiting, outbound_.end());
        auto pings = std::exchange(pings_, {});

        Outbound close{Outbound::Kind::close};
        close.id = closeCode;
        outbound_.push_back(std::move(close));
        pump();

        closeDeadline_.expires_after(kCloseGrace);
        closeDeadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec && self->state_ == State::closing) self->end(self->error_);
        });

        if (receive) receive(std::nullopt, error_);
        for (auto& completion : sends) completion(error_);
        for (auto& [id, completion] : pings) completion(error_);
    }

    virtual std::string closedByPeer() = 0;

    std::shared_ptr<Io> io_;  // first member: outlives the sockets below and in the derived class
    WebSocketEndpoint endpoint_;
    asio::steady_timer closeDeadline_;

    State state_ = State::idle;
    std::string error_;  // why the connection ended; reported to later calls
    std::deque<Outbound> outbound_;
    bool writing_ = false;
    ReceiveCompletion receive_;
    bool reading_ = false;
    std::map<std::uint64_t, PongCompletion> pings_;
    std::uint64_t lastPing_ = 0;
};

template <bool Secure>
class BeastTask final : public BeastTaskBase {
public:
    using Stream = std::conditional_t<Secure, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                      websocket::stream<beast::tcp_stream>>;

    BeastTask(std::shared_ptr<Io> io, WebSocketEndpoint endpoint)
        : BeastTaskBase(std::move(io), std::move(endpoint)),
          ownTls_(Secure && !endpoint_.trustedCertificates.empty() ? clientContext(endpoint_.trustedCertificates)
                                                                   : nullptr),
          resolver_(io_->context),
          ws_(makeStream()) {}

private:
    Stream makeStream() {
        if constexpr (Secure) {
            return Stream(io_->context, ownTls_ ? *ownTls_ : io_->tls);
        } else {
            return Stream(io_->context);
        }
    }

    std::shared_ptr<BeastTask> self() { return std::static_pointer_cast<BeastTask>(shared_from_this()); }

    void applyMaximumMessageSize(std::size_t bytes) override { ws_.read_message_max(bytes); }

    void startConnect() override {
        resolver_.async_resolve(
            endpoint_.host, std::to_string(endpoint_.port),
            [self = self()](const error_code& ec, asio::ip::tcp::resolver::results_type results) {
                if (self->state_ != State::connecting) return;
                if (ec) return self->end(describe("resolve", ec));
                self->connect(results);
            });
    }

    void connect(const asio::ip::tcp::resolver::results_type& results) {
        beast::get_lowest_layer(ws_).async_connect(
            results, [self = self()](const error_code& ec, const asio::ip::tcp::endpoint&) {
                if (self->state_ != State::connecting) return;
                if (ec) return self->end(describe("connect", ec));
                // Each message leaves as soon as it is written. Otherwise the last part of a
                // frame waits until the relay acknowledges the part before, which a receiver may
                // put off by up to 40 ms: a frame's latency would depend on its size.
                error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
                if constexpr (Secure) {
                    self->startTls();
                } else {
                    self->startHandshake();
                }
            });
    }

    void startTls() {
        // Certificates the endpoint asked to trust that do not load are never silently left out.
        if (!endpoint_.trustedCertificates.empty() && !ownTls_) {
            return end(std::string(certificateRefusedPrefix) + "the trusted certificates could not be loaded");
        }
        auto& tls = ws_.next_layer();
        SSL* ssl = tls.native_handle();
        // The chain is checked by OpenSSL, and so is the name: a DNS name against the
        // certificate's names (SNI carries it), an address against its IP entries (no SNI: an
        // address is never sent as a server name). A mismatch fails the handshake with its own
        // verification error.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (isIPAddress(endpoint_.host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str()) != 1) {
                return end("TLS: the server address could not be set");
            }
        } else {
            if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(endpoint_.host.c_str())) != 1 ||
                SSL_set1_host(ssl, endpoint_.host.c_str()) != 1) {
                return end("TLS: the server name could not be set");
            }
        }
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.async_handshake(asio::ssl::stream_base::client, [self = self()](const error_code& ec) {
            if (self->state_ != State::connecting) return;
            if (ec) {
                const long verified = SSL_get_verify_result(self->ws_.next_layer().native_handle());
                if (verified != X509_V_OK) {
                    return self->end(std::string(certificateRefusedPrefix) + X509_verify_cert_error_string(verified));
                }
                return self->end(describe("TLS handshake", ec));
            }
            self->startHandshake();
        });
    }

    void startHandshake() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // Runs inside a read, which holds a reference to this task.
            if (kind == websocket::frame_type::pong)
                pongArrived(std::string_view(payload.data(), payload.size()));
        });
        ws_.async_handshake(hostHeader(endpoint_), endpoint_.target, [self = self()](const error_code& ec) {
            if (self->state_ != State::connecting) return;
            if (ec) return self->end(describe("WebSocket handshake", ec));
            self->opened();
        });
    }

    void startRead() override {
        ws_.async_read(buffer_, [self = self()](const error_code& ec, std::size_t) {
            WebSocketMessage message;
            if (!ec) {
                message.kind =
                    self->ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
                message.data = beast::buffers_to_string(self->buffer_.data());
            }
            self->buffer_.consume(self->buffer_.size());
            self->received(ec, std::move(message));
        });
    }

    void startWrite(const Outbound& item) override {
        switch (item.kind) {
            case Outbound::Kind::message:
                ws_.text(item.message.kind == WebSocketMessage::Kind::text);
                ws_.async_write(asio::buffer(item.message.data),
                                [self = self()](const error_code& ec, std::size_t) { self->written(ec); });
                break;
            case Outbound::Kind::ping: {
                const std::string payload = std::to_string(item.id);
                ws_.async_ping(websocket::ping_data(payload.c_str()),
                               [self = self()](const error_code& ec) { self->written(ec); });
                break;
            }
            case Outbound::Kind::close:
                ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(item.id)),
                                [self = self()](const error_code& ec) { self->written(ec); });
                break;
        }
    }

    void closeTransport() override {
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    std::string closedByPeer() override {
        return "closed by the peer with code " + std::to_string(ws_.reason().code);
    }

    // The TLS context of an endpoint with certificates of its own to trust; the shared one otherwise.
    // Before the stream, which refers to it.
    std::unique_ptr<asio::ssl::context> ownTls_;
    asio::ip::tcp::resolver resolver_;
    Stream ws_;
    beast::flat_buffer buffer_;
};

}  // namespace

BeastWebSocketFactory::BeastWebSocketFactory() : io_(std::make_shared<Io>()) {
    thread_ = std::thread([io = io_.get()] { io->context.run(); });
}

BeastWebSocketFactory::~BeastWebSocketFactory() {
    {
        std::lock_guard lock(io_->mutex);
        io_->stopped = true;
    }
    // Queued behind everything posted so far; once the tasks have ended and their handlers have
    // run out, the context has no more work and the thread returns.
    asio::post(io_->context, [io = io_.get()] {
        std::vector<std::shared_ptr<BeastTaskBase>> live;
        {
            std::lock_guard lock(io->mutex);
            for (auto& weak : io->tasks) {
                if (auto task = weak.lock()) live.push_back(std::move(task));
            }
            io->tasks.clear();
        }
        for (auto& task : live) task->shutdown();
    });
    io_->work.reset();
    thread_.join();
}

std::shared_ptr<WebSocketTask> BeastWebSocketFactory::makeTask(const WebSocketEndpoint& endpoint) {
    std::shared_ptr<BeastTaskBase> task;
    if (endpoint.secure) {
        task = std::make_shared<BeastTask<true>>(io_, endpoint);
    } else {
        task = std::make_shared<BeastTask<false>>(io_, endpoint);
    }
    std::lock_guard lock(io_->mutex);
    std::erase_if(io_->tasks, [](const auto& weak) { return weak.expired(); });
    io_->tasks.push_back(task);
    return task;
}

}  // namespace rh
