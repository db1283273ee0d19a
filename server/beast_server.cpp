#include "server/beast_server.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "identity/security_tools.h"
#include "server/addresses.h"
#include "server/forwarded.h"
#include "server/http_rules.h"
#include "server/log_text.h"
#include "server/proxy_protocol.h"
#include "server/static_files.h"

namespace rh::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr const char* hostPath = "/browser/v2/socket";
constexpr const char* controllerPath = "/browser/v2/controller";
constexpr auto tlsHandshakeTimeout = 10s;
// Time for a trusted proxy's PROXY header, which it sends as it connects.
constexpr auto proxyHeaderTimeout = 10s;
constexpr auto httpIdleTimeout = 30s;
// A closing WebSocket whose peer does not answer in this time is cut off.
constexpr auto closeGrace = 5s;
// The read buffer a WebSocket keeps between messages, at most.
constexpr std::size_t retainedReadBuffer = 64 * 1024;
// The largest message read from a controller; the relay refuses its texts above maximumText.
constexpr std::size_t controllerReadLimit = 64 * 1024;
// After a shutdown signal, connections still open after this are cut off.
constexpr auto shutdownGrace = 2s;

Time now() {
    return std::chrono::steady_clock::now();
}

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

std::string_view pathOf(beast::string_view target) {
    return view(target).substr(0, view(target).find('?'));
}

// TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 has nothing else.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

using SslContext = std::shared_ptr<asio::ssl::context>;

SslContext tlsContext(const std::string& certificate, const std::string& key) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(native, tls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(native, tls13Ciphers) != 1) {
        throw std::runtime_error("this OpenSSL lacks the TLS ciphers the relay uses");
    }
    error_code ec;
    context->use_certificate_chain_file(certificate, ec);
    if (ec) throw ArgumentError("cannot use --cert " + certificate + ": " + ec.message());
    context->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) throw ArgumentError("cannot use --key " + key + ": " + ec.message());
    if (SSL_CTX_check_private_key(native) != 1) {
        throw ArgumentError("--key " + key + " does not belong to --cert " + certificate);
    }
    return context;
}

// "CN=relay.example.org, valid until Jan 1 00:00:00 2027 GMT" for the context's certificate.
std::string certificateSummary(asio::ssl::context& context) {
    X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
    if (!certificate) return "no certificate";
    const std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), BIO_free);
    if (!text) return "?";
    X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    BIO_puts(text.get(), ", valid until ");
    ASN1_TIME_print(text.get(), X509_get0_notAfter(certificate));
    char* data = nullptr;
    const long size = BIO_get_mem_data(text.get(), &data);
    return logText(std::string_view(data, size > 0 ? static_cast<std::size_t>(size) : 0));
}

}  // namespace

// Everything the sessions share. Lives as long as the longest session.
struct RelayServer::State : std::enable_shared_from_this<State> {
    State(const ServerOptions& options, Relay::Log logLine)
        : log(std::move(logLine)),
          webDir(options.webDir),
          certificateFile(options.certificateFile.value_or("")),
          keyFile(options.keyFile.value_or("")),
          allowedOrigins(options.allowedOrigins),
          metricsFrom(options.metricsFrom),
          trustedProxies(options.trustedProxies),
          proxyProtocol(options.proxyProtocol),
          relay(options.relay, log, [] { return SecurityTools::hex(SecurityTools::random(16)); }),
          acceptor(context),
          ticker(context),
          signals(context, SIGINT, SIGTERM),
          hangups(context, SIGHUP) {}

    // A connection that shutdown may have to cut off.
    struct Closable {
        virtual ~Closable() = default;
        virtual void cutOff() = 0;
    };

    void track(const std::shared_ptr<Closable>& session) {
        std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
        sessions.push_back(session);
    }

    asio::io_context context{1};
    Relay::Log log;
    std::string webDir;
    std::string certificateFile;
    std::string keyFile;
    std::vector<std::string> allowedOrigins;
    std::vector<Cidr> metricsFrom;
    // Controller WebSockets refused for their Origin, counted beside the relay's refusals.
    std::uint64_t originRefusals = 0;
    std::vector<Cidr> trustedProxies;
    bool proxyProtocol = false;
    Relay relay;
    // What new TLS connections use; a reload swaps it. Each open connection's SSL object holds its
    // own reference on the OpenSSL context it began with, so it goes on unchanged.
    SslContext tls;
    tcp::acceptor acceptor;
    asio::steady_timer ticker;
    asio::signal_set signals;
    asio::signal_set hangups;
    std::vector<std::weak_ptr<Closable>> sessions;
    bool stopping = false;
};

namespace {

using State = RelayServer::State;

// One admitted TCP connection's place in the connection counts, given back when it ends, and the
// client it counts for. A connection from a trusted proxy counts in the total only until the
// proxy names its client (in the PROXY header or a request's headers); then for that client.
class Slot {
public:
    // A connection from `source` itself, counted under it.
    Slot(std::shared_ptr<State> state, std::string source)
        : state_(std::move(state)), source_(std::move(source)), claimed_(true) {}
    // A connection from the trusted proxy `proxy`, counted in the total only; with `fromHeaders`
    // each request's Forwarded or X-Forwarded-For names its client.
    static Slot proxied(std::shared_ptr<State> state, std::string proxy, bool fromHeaders) {
        Slot slot(std::move(state), proxy);
        slot.proxy_ = std::move(proxy);
        slot.claimed_ = false;
        slot.fromHeaders_ = fromHeaders;
        return slot;
    }
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
        if (!state_) return;
        if (claimed_) {
            state_->relay.release(source_);
        } else {
            state_->relay.releaseUnclaimed();
        }
    }

    // Counts the connection for the client `source` the proxy names (its own address when it
    // names none) from now on; the refusal when that client's limits are reached.
    std::optional<SourceLimits::Refusal> claim(const std::string& source) {
        if (claimed_ && source == source_) return std::nullopt;
        if (claimed_) state_->relay.unclaim(source_);
        claimed_ = false;
        source_ = proxy_;
        if (auto refusal = state_->relay.claim(source, proxy_, now())) return refusal;
        claimed_ = true;
        source_ = source;
        return std::nullopt;
    }

    const std::shared_ptr<State>& state() const { return state_; }
    // The client's address (as counted).
    const std::string& source() const { return source_; }
    // The trusted proxy in between, when the client is another.
    std::string via() const { return source_ == proxy_ ? std::string() : proxy_; }
    // Both, for log lines: "203.0.113.9 via 127.0.0.1".
    std::string who() const { return via().empty() ? source_ : source_ + " via " + proxy_; }
    const std::string& proxy() const { return proxy_; }
    bool fromHeaders() const { return fromHeaders_; }

private:
    std::shared_ptr<State> state_;
    std::string source_;
    std::string proxy_;
    bool claimed_ = false;
    bool fromHeaders_ = false;
};

template <class Stream>
constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

// One WebSocket, host or controller: the relay's Link, with its own send queue. Kept alive by
// its pending operations and, while open, by the relay.
template <class Stream>
class WebSocketSession final : public Link,
                               public State::Closable,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(Stream&& stream, Slot slot, Role role)
        : ws_(std::move(stream)), slot_(std::move(slot)), role_(role), closeTimer_(ws_.get_executor()) {}

    void run(http::request<http::string_body> request) {
        state().track(this->shared_from_this());
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = 10s;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;  // the relay pings by itself
        ws_.set_option(timeout);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "remote-relay"); }));
        // A message over the limit fails the read inside Beast, which closes the socket without
        // reading the rest of the message: the peer then gets a reset that can overtake the close
        // frame (1009). Controllers may send up to 64 KiB, so that their texts over 4096 bytes are
        // refused by the relay's own close, which waits for the peer's answer.
        ws_.read_message_max(role_ == Role::host ? maximumBinary : controllerReadLimit);
        ws_.auto_fragment(false);
        ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
            auto self = weak.lock();
            if (self && kind == websocket::frame_type::pong && self->id_)
                self->state().relay.pong(*self->id_, now());
        });
        ws_.async_accept(request, [self = this->shared_from_this()](const error_code& ec) {
            if (ec) {
                self->state().log("connection from " + self->slot_.who() +
                                  " ended in the WebSocket handshake: " + ec.message());
                return self->finish();
            }
            // After a shutdown signal the relay takes no new WebSocket.
            if (self->state().stopping) return self->finish();
            self->id_ =
                self->state().relay.open(self->role_, self, self->slot_.source(), now(), self->slot_.via());
            self->read();
        });
    }

    void sendText(std::string text) override { enqueue(true, std::move(text)); }
    void sendBinary(std::string bytes) override { enqueue(false, std::move(bytes)); }

    void ping() override {
        if (closing_ || finished_ || pinging_) return;
        pinging_ = true;
        ws_.async_ping({}, [self = this->shared_from_this()](const error_code& ec) {
            self->pinging_ = false;
            if (ec) return self->finish();
            self->pump();
        });
    }

    void close(std::uint16_t code) override {
        if (closing_ || finished_) return;
        closing_ = true;
        closeCode_ = code;
        closeTimer_.expires_after(closeGrace);
        closeTimer_.async_wait([weak = this->weak_from_this()](const error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->cutOff();
        });
        pump();
    }

    void discardQueued() override {
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            queuedBytes_ -= queue_.back().data.size();
            queue_.pop_back();
        }
    }

    // Closes the socket; the pending operations then fail and finish the session.
    void abort() override { cutOff(); }
    void cutOff() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    std::size_t queuedBytes() const override { return queuedBytes_; }

private:
    struct Item {
        bool text = true;
        std::string data;
    };

    State& state() { return *slot_.state(); }

    void read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) return self->finish();
            self->received();
            self->read();
        });
    }

    void received() {
        const auto data = buffer_.cdata();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        if (ws_.got_text()) {
            state().relay.text(*id_, bytes, now());
        } else {
            state().relay.binary(*id_, std::string(bytes), now());
        }
        buffer_.consume(buffer_.size());
        // A key frame grows the buffer; hundreds of idle hosts should not each keep that much.
        if (buffer_.capacity() > retainedReadBuffer) buffer_.shrink_to_fit();
    }

    void enqueue(bool text, std::string data) {
        if (closing_ || finished_) return;
        queuedBytes_ += data.size();
        queue_.push_back({text, std::move(data)});
        pump();
    }

    void pump() {
        if (writing_ || finished_) return;
        if (queue_.empty()) {
            // A close frame may follow only the writes and the ping under way.
            if (closing_ && !closeStarted_ && !pinging_) startClose();
            return;
        }
        writing_ = true;
        ws_.text(queue_.front().text);
        ws_.async_write(asio::buffer(queue_.front().data),
                        [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                            self->writing_ = false;
                            self->queuedBytes_ -= self->queue_.front().data.size();
                            self->queue_.pop_front();
                            if (ec) return self->finish();
                            self->pump();
                        });
    }

    void startClose() {
        closeStarted_ = true;
        ws_.async_close(websocket::close_reason(closeCode_),
                        [self = this->shared_from_this()](const error_code& ec) {
                            // On success the pending read sees the end.
                            if (ec) self->finish();
                        });
    }

    // The connection is over: the relay hears of it once, and the socket goes.
    void finish() {
        if (finished_) return;
        finished_ = true;
        closeTimer_.cancel();
        cutOff();
        if (id_) state().relay.closed(*id_, now());
    }

    websocket::stream<Stream> ws_;
    Slot slot_;
    Role role_;
    std::optional<ConnectionId> id_;
    beast::flat_buffer buffer_;
    std::deque<Item> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool pinging_ = false;
    bool closing_ = false;
    bool closeStarted_ = false;
    bool finished_ = false;
    std::uint16_t closeCode_ = CloseCode::normal;
    asio::steady_timer closeTimer_;
};

// One HTTP connection: requests in turn until it closes or upgrades to a WebSocket.
template <class Stream>
class HttpSession final : public State::Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // `peer`: the client's address, as far as it is known yet; `early`: what the peer sent after a
    // PROXY header, read with it.
    HttpSession(Stream&& stream, Slot slot, std::optional<IpAddress> peer, std::string early = {})
        : stream_(std::move(stream)), slot_(std::move(slot)), early_(std::move(early)), peer_(peer) {}

    void run() {
        state().track(this->shared_from_this());
        if constexpr (isTls<Stream>) {
            beast::get_lowest_layer(stream_).expires_after(tlsHandshakeTimeout);
            stream_.async_handshake(asio::ssl::stream_base::server, asio::buffer(early_),
                                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                                        if (ec) {
                                            self->endedEarly("in the TLS handshake: " + ec.message());
                                            return self->cutOff();
                                        }
                                        self->read();
                                    });
        } else {
            buffer_.commit(asio::buffer_copy(buffer_.prepare(early_.size()), asio::buffer(early_)));
            read();
        }
    }

    void cutOff() override {
        if (upgraded_) return;  // the stream has moved to the WebSocket
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    State& state() const { return *slot_.state(); }

    void read() {
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(1024);
        beast::get_lowest_layer(stream_).expires_after(httpIdleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                             if (ec == http::error::end_of_stream) {
                                 self->endedEarly("before a request: closed by the peer");
                                 return self->shutdown();
                             }
                             if (ec) {
                                 self->endedEarly("before a request: " + ec.message());
                                 return self->cutOff();
                             }
                             ++self->requests_;
                             self->handle(self->parser_->release());
                         });
    }

    // A connection that ends before its first request gets its one line here: every other one
    // is logged with its request or as a WebSocket.
    void endedEarly(const std::string& how) {
        if (requests_ == 0) state().log("connection from " + slot_.who() + " ended " + how);
    }

    void handle(http::request<http::string_body> request) {
        if (!adoptClient(request)) return;
        const std::string_view path = pathOf(request.target());
        if (websocket::is_upgrade(request) && (path == hostPath || path == controllerPath)) {
            const Role role = path == hostPath ? Role::host : Role::controller;
            if (role == Role::controller && !originAccepted(request)) return refuseOrigin(request);
            upgraded_ = true;
            std::make_shared<WebSocketSession<Stream>>(std::move(stream_), std::move(slot_), role)
                ->run(std::move(request));
            return;
        }
        respond(request, path);
    }

    // The scheme the browser used. Behind a reverse proxy that terminates TLS the connection is
    // plain http while the page is https: only a trusted proxy may say so.
    std::string browserScheme(const http::request<http::string_body>& request, bool fromTrustedProxy) const {
        return requestScheme(isTls<Stream>, fromTrustedProxy, view(request["X-Forwarded-Proto"]),
                             view(request[http::field::forwarded]));
    }

    // Whether the Origin of a controller WebSocket is the relay's own page or an allowed one.
    bool originAccepted(const http::request<http::string_body>& request) const {
        const auto origin = request.find(http::field::origin);
        if (origin == request.end()) return originAllowed(std::nullopt, {}, state().allowedOrigins);
        const auto own =
            ownOrigin(browserScheme(request, slot_.fromHeaders()), view(request[http::field::host]));
        return originAllowed(view(origin->value()), own.value_or(""), state().allowedOrigins);
    }

    void refuseOrigin(const http::request<http::string_body>& request) {
        ++state().originRefusals;
        http::response<http::string_body> response{http::status::forbidden, request.version()};
        headers(response, request);
        response.keep_alive(false);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "origin not allowed\n";
        response.prepare_payload();
        send(std::move(response), false);
        state().log("controller WebSocket from " + slot_.source() + " refused (origin): " +
                    logText(view(request[http::field::origin])) + " is neither this relay's page (Host " +
                    logText(view(request[http::field::host])) + ") nor an --allowed-origin");
    }

    bool metricsAllowed() const {
        return peer_ && std::any_of(state().metricsFrom.begin(), state().metricsFrom.end(),
                                    [&](const Cidr& network) { return network.contains(*peer_); });
    }

    // Behind a trusted proxy that names clients in headers, the connection counts for the client
    // of its latest request. False when that client's limits refuse it: it is then answered 429
    // and closed.
    bool adoptClient(const http::request<http::string_body>& request) {
        if (!slot_.fromHeaders()) return true;
        ForwardingHeaders fields;
        for (auto [it, end] = request.equal_range(http::field::forwarded); it != end; ++it)
            fields.forwarded.push_back(view(it->value()));
        for (auto [it, end] = request.equal_range("X-Forwarded-For"); it != end; ++it)
            fields.xForwardedFor.push_back(view(it->value()));
        const auto client = forwardedClient(fields, state().trustedProxies);
        if (!client.error.empty()) {
            state().log("request from trusted proxy " + slot_.proxy() + ": " + logText(client.error) +
                        ": counted as the proxy's own");
        }
        // The client's own address decides what it may read; a request whose client is unknown
        // is not taken for the proxy's own.
        peer_ = client.address;
        const auto refusal = slot_.claim(client.address ? sourceKey(client.address->text(), state().relay.config().ipv6PrefixBits)
                                                        : slot_.proxy());
        if (!refusal) return true;
        http::response<http::string_body> response{http::status::too_many_requests, request.version()};
        headers(response, request);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::retry_after, std::to_string(refusal->retryAfter.count()));
        response.keep_alive(false);
        response.body() = "too many connections\n";
        response.prepare_payload();
        send(std::move(response), false);
        return false;
    }

    template <class Body>
    void headers(http::response<Body>& response, const http::request<http::string_body>& request) const {
        response.set(http::field::server, "remote-relay");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("X-Frame-Options", "DENY");
        response.set("Referrer-Policy", "no-referrer");
        response.set("Content-Security-Policy",
                     beast::string_view(contentSecurityPolicy.data(), contentSecurityPolicy.size()));
        if constexpr (isTls<Stream>) response.set(http::field::strict_transport_security, "max-age=31536000");
        response.set(http::field::cache_control, "no-cache");
        // The last request a connection may make is answered with Connection: close.
        response.keep_alive(request.keep_alive() && requests_ < requestsPerConnection);
    }

    void respond(const http::request<http::string_body>& request, std::string_view path) {
        const bool head = request.method() == http::verb::head;
        auto text = [&](http::status status, std::string body, std::string_view type) {
            http::response<http::string_body> response{status, request.version()};
            headers(response, request);
            response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
            response.content_length(body.size());
            response.body() = std::move(body);
            if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
            return response;
        };
        const std::string_view plain = "text/plain; charset=utf-8";

        http::status status = http::status::ok;
        if (request.method() != http::verb::get && !head) {
            status = http::status::method_not_allowed;
            send(text(status, "GET and HEAD only\n", plain), false);
        } else if (path == "/healthz") {
            send(text(status, "ok", plain), head);
        } else if (path == "/metrics" && !metricsAllowed()) {
            status = http::status::forbidden;
            send(text(status, "metrics are not served to this address\n", plain), head);
        } else if (path == "/metrics") {
            RelayMetrics metrics = state().relay.metrics();
            metrics.refusals["origin"] += state().originRefusals;
            send(text(status, prometheusText(metrics), "text/plain; version=0.0.4; charset=utf-8"), head);
        } else if (path == hostPath || path == controllerPath) {
            status = http::status::upgrade_required;
            send(text(status, "WebSocket only\n", plain), head);
        } else if (auto file = serveFile(request)) {
            send(std::move(*file), head);
        } else {
            status = http::status::not_found;
            send(text(status, "not found\n", plain), head);
        }
        state().log("http from " + slot_.who() + ": " + logText(view(request.method_string())) + " " +
                    logText(path) + " " + std::to_string(static_cast<unsigned>(status)));
    }

    std::optional<http::response<http::file_body>> serveFile(
        const http::request<http::string_body>& request) {
        const auto file = resolveStaticFile(state().webDir, view(request.target()));
        if (!file) return std::nullopt;
        http::file_body::value_type body;
        error_code ec;
        body.open(file->c_str(), beast::file_mode::scan, ec);
        if (ec) return std::nullopt;
        const auto size = body.size();
        http::response<http::file_body> response{http::status::ok, request.version()};
        headers(response, request);
        const std::string_view type = contentType(*file);
        response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
        response.body() = std::move(body);
        response.content_length(size);
        return response;
    }

    // Writes the response, only its header for HEAD (with the length of the body it leaves out).
    template <class Body>
    void send(http::response<Body>&& message, bool headerOnly) {
        auto response = std::make_shared<http::response<Body>>(std::move(message));
        auto serializer = std::make_shared<http::response_serializer<Body>>(*response);
        const bool keepAlive = response->keep_alive();
        auto done = [self = this->shared_from_this(), response, serializer, keepAlive](
                        const error_code& ec, std::size_t) { self->written(ec, keepAlive); };
        beast::get_lowest_layer(stream_).expires_after(httpIdleTimeout);
        if (headerOnly)
            http::async_write_header(stream_, *serializer, std::move(done));
        else
            http::async_write(stream_, *serializer, std::move(done));
    }

    void written(const error_code& ec, bool keepAlive) {
        if (ec) return cutOff();
        if (!keepAlive) return shutdown();
        read();
    }

    void shutdown() {
        if constexpr (isTls<Stream>) {
            beast::get_lowest_layer(stream_).expires_after(tlsHandshakeTimeout);
            stream_.async_shutdown([self = this->shared_from_this()](const error_code&) { self->cutOff(); });
        } else {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    Stream stream_;
    Slot slot_;
    std::string early_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<IpAddress> peer_;
    unsigned requests_ = 0;
    bool upgraded_ = false;
};

std::string addressText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

void accept(const std::shared_ptr<State>& state);

void acceptLater(const std::shared_ptr<State>& state) {
    // Out of descriptors or memory: give the open connections a moment to end.
    auto timer = std::make_shared<asio::steady_timer>(state->context, 100ms);
    timer->async_wait([state, timer](const error_code&) {
        if (!state->stopping) accept(state);
    });
}

void serveHttp(const std::shared_ptr<State>& state, beast::tcp_stream stream, Slot slot,
               std::optional<IpAddress> peer, std::string early) {
    if (state->tls) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(std::move(stream), *state->tls), std::move(slot), peer,
            std::move(early))
            ->run();
    } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(std::move(stream), std::move(slot), peer,
                                                         std::move(early))
            ->run();
    }
}

// The PROXY header a trusted balancer begins its connection with: it names the client, for whom
// the connection then counts, and HTTP (or TLS) follows. Without a valid header within
// proxyHeaderTimeout the connection is dropped.
class ProxyHeaderReader final : public State::Closable,
                                public std::enable_shared_from_this<ProxyHeaderReader> {
public:
    ProxyHeaderReader(beast::tcp_stream stream, Slot slot)
        : stream_(std::move(stream)), slot_(std::move(slot)) {}

    void run() {
        slot_.state()->track(shared_from_this());
        stream_.expires_after(proxyHeaderTimeout);
        read();
    }

    void cutOff() override {
        error_code ignored;
        stream_.socket().close(ignored);
    }

private:
    void read() {
        // Never past the longest header: what follows it is the client's.
        stream_.async_read_some(asio::buffer(chunk_.data(), chunk_.size() - bytes_.size()),
                                [self = shared_from_this()](const error_code& ec, std::size_t size) {
                                    if (ec) return self->drop("no PROXY header: " + ec.message());
                                    self->bytes_.append(self->chunk_.data(), size);
                                    self->received();
                                });
    }

    void received() {
        const auto header = ProxyProtocol::parse(bytes_);
        using Status = ProxyProtocol::Header::Status;
        if (header.status == Status::invalid) return drop(logText(header.error));
        if (header.status == Status::incomplete) {
            if (bytes_.size() >= chunk_.size()) return drop("a PROXY header too long");
            return read();
        }
        const auto state = slot_.state();
        const std::string client = header.source
                                       ? sourceKey(header.source->text(), state->relay.config().ipv6PrefixBits)
                                       : slot_.proxy();
        if (slot_.claim(client)) return cutOff();  // the relay logged the refusal
        stream_.expires_never();
        serveHttp(state, std::move(stream_), std::move(slot_), header.source, bytes_.substr(header.length));
    }

    void drop(const std::string& why) {
        slot_.state()->log("connection from trusted proxy " + slot_.proxy() + " dropped: " + why);
        cutOff();
    }

    beast::tcp_stream stream_;
    Slot slot_;
    std::array<char, ProxyProtocol::maximumHeader> chunk_{};
    std::string bytes_;
};

void accepted(const std::shared_ptr<State>& state, tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string source = sourceKey(peer.address().to_string(), state->relay.config().ipv6PrefixBits);
    const auto address = IpAddress::parse(peer.address().to_string());
    // A trusted proxy carries many clients: only they are limited, once it names them.
    const bool proxy = address && inNetworks(*address, state->trustedProxies);
    if (proxy ? state->relay.admitFromProxy(source) : state->relay.admit(source, now()))
        return;  // refused: the socket closes unanswered
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    if (!proxy) return serveHttp(state, std::move(stream), Slot(state, source), address, {});
    Slot slot = Slot::proxied(state, source, !state->proxyProtocol);
    if (!state->proxyProtocol) return serveHttp(state, std::move(stream), std::move(slot), address, {});
    std::make_shared<ProxyHeaderReader>(std::move(stream), std::move(slot))->run();
}

void accept(const std::shared_ptr<State>& state) {
    state->acceptor.async_accept([state](const error_code& ec, tcp::socket socket) {
        if (state->stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
            state->log("accept failed: " + ec.message());
            return acceptLater(state);
        }
        accepted(state, std::move(socket));
        accept(state);
    });
}

void tick(const std::shared_ptr<State>& state) {
    state->ticker.expires_after(1s);
    state->ticker.async_wait([state](const error_code& ec) {
        if (ec || state->stopping) return;
        state->relay.tick(now());
        tick(state);
    });
}

// Reads --cert and --key again for the connections to come; a pair that fails to load leaves the
// current one in place.
void reloadCertificate(const std::shared_ptr<State>& state) {
    if (!state->tls)
        return state->log("signal " + std::to_string(SIGHUP) + ": no --cert and --key to reload");
    try {
        state->tls = tlsContext(state->certificateFile, state->keyFile);
        state->log("certificate reloaded: " + certificateSummary(*state->tls));
    } catch (const std::exception& error) {
        state->log(std::string("certificate not reloaded, the current one stays: ") + error.what());
    }
}

void awaitHangups(const std::shared_ptr<State>& state) {
    state->hangups.async_wait([state](const error_code& ec, int) {
        if (ec || state->stopping) return;
        reloadCertificate(state);
        awaitHangups(state);
    });
}

// Returns once every session has ended, cutting off those still open at `deadline`.
void awaitSessions(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point deadline) {
    std::erase_if(state->sessions, [](const auto& weak) { return weak.expired(); });
    if (state->sessions.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
        for (const auto& weak : state->sessions) {
            if (auto session = weak.lock()) session->cutOff();
        }
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(state->context, 20ms);
    timer->async_wait([state, timer, deadline](const error_code&) { awaitSessions(state, deadline); });
}

}  // namespace

RelayServer::RelayServer(const ServerOptions& options, Relay::Log log)
    : state_(std::make_shared<State>(options, std::move(log))) {
    if (options.certificateFile) state_->tls = tlsContext(*options.certificateFile, *options.keyFile);
    const tcp::endpoint where(asio::ip::make_address(options.address), options.port);
    error_code ec;
    auto& acceptor = state_->acceptor;
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + addressText(where) + ":" +
                                 std::to_string(where.port()) + ": " + ec.message());
    }
}

RelayServer::~RelayServer() = default;

std::string RelayServer::boundAddress() const {
    const auto endpoint = state_->acceptor.local_endpoint();
    return addressText(endpoint) + ":" + std::to_string(endpoint.port());
}

bool RelayServer::secure() const {
    return state_->tls != nullptr;
}

void RelayServer::run() {
    auto state = state_;
    state->signals.async_wait([state](const error_code& ec, int signal) {
        if (ec) return;
        state->log("signal " + std::to_string(signal) + ": shutting down");
        state->stopping = true;
        error_code ignored;
        state->acceptor.close(ignored);
        state->ticker.cancel();
        state->hangups.cancel();
        state->relay.shutdown();
        awaitSessions(state, std::chrono::steady_clock::now() + shutdownGrace);
    });
    accept(state);
    tick(state);
    awaitHangups(state);
    state->context.run();
}

}  // namespace rh::server
