#include "tests/support/websocket_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <thread>
#include <type_traits>

#include "tests/support/socket_mailbox.h"

namespace rh::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Peer verification is on in every case, and the given PEM is the only authority loaded: the
// system's store is not added, so with an empty PEM a TLS handshake finds nothing to trust.
asio::ssl::context clientContext(const ClientOptions& options) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_peer);
    if (!options.trustedCertificatePEM.empty()) {
        context.add_certificate_authority(asio::buffer(options.trustedCertificatePEM));
    }
    return context;
}

// Opens the socket from the requested local address and with the requested receive buffer.
bool prepareSocket(tcp::socket& socket, const ClientOptions& options, std::string& failure) {
    error_code ec;
    // Opened by hand because bind and the buffer option need an open socket; the later
    // async_connect keeps a socket that is already open. Each step runs only while `ec` is clear,
    // so the first failure is the one reported.
    socket.open(tcp::v4(), ec);
    if (!ec && !options.localAddress.empty()) {
        // Port 0 lets the system pick a free local port.
        socket.bind(tcp::endpoint(asio::ip::make_address(options.localAddress, ec), 0), ec);
    }
    if (!ec && options.receiveBuffer > 0) {
        socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
    }
    if (ec) failure = "socket: " + ec.message();
    return !ec;
}

// Runs `context` until `done` or the timeout; false on timeout.
bool runUntil(asio::io_context& context, const bool& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < end) {
        // Runs at most one handler, so `done` is checked after each. The handlers run on this very
        // thread, which is why a plain bool is enough.
        context.run_one_until(end);
    }
    return done;
}

// `Secure` selects the layer below the WebSocket stream, and `if constexpr` keeps the TLS calls
// out of the plain variant. Until open() starts the thread, the caller has the object to itself;
// afterwards only handlers on the I/O thread may touch the stream.
template <bool Secure>
class Client final : public WebSocketClient {
public:
    using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    explicit Client(const ClientOptions& options) : tls_(clientContext(options)), ws_(makeStream()) {}

    ~Client() override {
        // Closing the socket on the I/O thread ends a pending read or write with an error. The
        // post comes before the guard is dropped so that run() still has work and gets to it. If
        // open() failed, there is no thread: the posted handler is then destroyed with the
        // context, unrun.
        asio::post(context_, [this] { cut(); });
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }

    bool open(std::uint16_t port, const std::string& target, const ClientOptions& options,
              std::string& failure) {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (!prepareSocket(socket, options, failure)) return false;
        bool done = false;
        error_code result;
        // The end of each path through the chain below. The handlers refer to locals of this
        // function, which works because they run only inside runUntil(); after a timeout the
        // context is not run again and they are discarded with the client.
        auto finish = [&](const error_code& ec, const char* stage) {
            result = ec;
            if (ec) failure = std::string(stage) + ": " + ec.message();
            done = true;
        };
        const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
        const std::string host = "127.0.0.1:" + std::to_string(port);
        ws_.set_option(
            websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) request.insert(name, value);
            }));
        socket.async_connect(server, [&](const error_code& ec) {
            if (ec) return finish(ec, "connect");
            if constexpr (Secure) {
                ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
                ws_.next_layer().async_handshake(
                    asio::ssl::stream_base::client, [&](const error_code& tlsError) {
                        if (tlsError) return finish(tlsError, "TLS handshake");
                        ws_.async_handshake(host, target,
                                            [&](const error_code& wsError) { finish(wsError, "handshake"); });
                    });
            } else {
                ws_.async_handshake(host, target,
                                    [&](const error_code& wsError) { finish(wsError, "handshake"); });
            }
        });
        if (!runUntil(context_, done, kClientWait)) {
            failure = "no handshake in time";
            return false;
        }
        if (result) return false;
        // Each message goes out as a single frame instead of being split at the size of the write
        // buffer.
        ws_.auto_fragment(false);
        // 64 MiB; a larger message makes the read fail, which ends the connection in read().
        ws_.read_message_max(64 * 1024 * 1024);
        // The context stops when the handshake leaves it without work, and run() on a stopped
        // context would return at once.
        context_.restart();
        // Keeps run() going when no read is pending, for example after stopReading(), so that
        // later posts are still carried out.
        work_.emplace(context_.get_executor());
        // The first read is started before the thread exists, so it cannot race with handlers.
        read();
        thread_ = std::thread([this] { context_.run(); });
        return true;
    }

    std::optional<WebSocketMessage> receive(std::chrono::milliseconds timeout) override {
        return mailbox_.receive(timeout);
    }

    bool send(WebSocketMessage message, std::chrono::milliseconds timeout) override {
        // Taken before the message is posted, so that the wait below is tied to this message;
        // without a ticket nothing is queued. A wait that times out does not withdraw the message,
        // which may still be written later.
        const auto ticket = mailbox_.ticket();
        if (!ticket) return false;
        asio::post(context_, [this, message = std::move(message)]() mutable {
            outbound_.push_back({std::move(message), std::nullopt});
            pump();
        });
        return mailbox_.waitWritten(*ticket, timeout);
    }

    bool close(std::uint16_t code, std::chrono::milliseconds timeout) override {
        asio::post(context_, [this, code] {
            // The close takes its turn in the same queue, so messages sent earlier go out before
            // it.
            outbound_.push_back({{}, code});
            pump();
        });
        return mailbox_.waitCloseAnswered(timeout);
    }

    void drop() override {
        asio::post(context_, [this] { cut(); });
        waitForEnd(kClientWait);
    }

    void stopReading() override {
        asio::post(context_, [this] { stopReading_ = true; });
    }

    bool waitForEnd(std::chrono::milliseconds timeout) override { return mailbox_.waitForEnd(timeout); }

    std::optional<std::uint16_t> serverCloseCode(std::chrono::milliseconds timeout) override {
        return mailbox_.waitPeerCloseCode(timeout);
    }

private:
    struct Item {
        WebSocketMessage message;
        std::optional<std::uint16_t> closeCode;  // set: a close frame instead of a message
    };

    websocket::stream<Next> makeStream() {
        if constexpr (Secure) {
            return websocket::stream<Next>(context_, tls_);
        } else {
            return websocket::stream<Next>(context_);
        }
    }

    // Keeps exactly one read outstanding by starting the next from the handler of the last. An
    // error of any kind, including the peer's close, ends the chain and cuts the connection.
    void read() {
        ws_.async_read(buffer_, [this](const error_code& ec, std::size_t) {
            if (ec) {
                // Reported before cut() announces the end, so that a waiter woken by the end finds
                // the code already there. A close frame without a code leaves `none` and reports
                // nothing.
                if (ws_.reason().code != websocket::close_code::none) mailbox_.peerClosedWith(ws_.reason().code);
                return cut();
            }
            mailbox_.received({ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                               beast::buffers_to_string(buffer_.data())});
            // async_read appends to the buffer, so without this the next message would begin with
            // the bytes of this one.
            buffer_.consume(buffer_.size());
            if (!stopReading_) read();
        });
    }

    // Starts the item at the front unless one is in progress, since Beast allows one write at a
    // time. Called after each push and after each successful write, it drains the queue in order:
    // with two messages queued, the handler of the first starts the second.
    void pump() {
        if (writing_ || outbound_.empty() || cut_) return;
        writing_ = true;
        const Item& item = outbound_.front();
        if (item.closeCode) {
            ws_.async_close(websocket::close_reason(*item.closeCode), [this](const error_code& ec) {
                writing_ = false;
                // Nothing may follow a close frame, so whatever was queued behind it is dropped.
                outbound_.clear();
                mailbox_.closeDone(!ec);
            });
            return;
        }
        ws_.text(item.message.kind == WebSocketMessage::Kind::text);
        // The buffer points into the queued item without copying it. The item therefore stays at
        // the front until the handler pops it; adding to the back of a deque leaves references to
        // its elements valid.
        ws_.async_write(asio::buffer(item.message.data), [this](const error_code& ec, std::size_t) {
            writing_ = false;
            outbound_.pop_front();
            if (ec) {
                // The read side sees the end too, after any close frame that came before it.
                outbound_.clear();
                return mailbox_.writeFailed();
            }
            mailbox_.wrote();
            pump();
        });
    }

    // I/O thread: the socket goes and waiters wake.
    void cut() {
        // Set first, so that pump() starts no further writes. cut() can run more than once, as
        // when drop() closes the socket and the pending read then fails; the errors of a repeated
        // shutdown or close are ignored.
        cut_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        mailbox_.ended();
    }

    // Declaration order matters: the stream is built from the two contexts above it and is
    // destroyed before them.
    asio::io_context context_;
    asio::ssl::context tls_;
    websocket::stream<Next> ws_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;

    // I/O thread only.
    beast::flat_buffer buffer_;
    std::deque<Item> outbound_;
    bool writing_ = false;
    bool stopReading_ = false;
    bool cut_ = false;

    SocketMailbox mailbox_;
};

template <bool Secure>
std::unique_ptr<WebSocketClient> open(std::uint16_t port, const std::string& target,
                                      const ClientOptions& options, std::string& failure) {
    auto client = std::make_unique<Client<Secure>>(options);
    if (!client->open(port, target, options, failure)) return nullptr;
    return client;
}

// Sends one request through a chain of handlers: connect, handshake, write, read. `handshake`
// receives the rest of the chain as a function and calls it with its result, so the same code
// serves TLS and plain streams. The handlers refer to locals, so the context must not be run again
// after this returns.
template <class Stream>
std::optional<HttpAnswer> exchange(
    asio::io_context& context, Stream& stream, const ClientOptions& options, const std::string& method,
    const std::string& target, std::uint16_t port, std::chrono::milliseconds timeout,
    const std::function<void(std::function<void(const error_code&)>)>& handshake) {
    http::request<http::empty_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.keep_alive(false);
    for (const auto& [name, value] : options.headers) request.insert(name, value);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for bytes that never come.
    parser.skip(method == "HEAD");
    bool done = false;
    bool ok = false;
    auto& socket = beast::get_lowest_layer(stream).socket();
    std::string failure;
    if (!prepareSocket(socket, options, failure)) return std::nullopt;
    socket.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](const error_code& ec) {
            if (ec) return void(done = true);
            handshake([&](const error_code& tlsError) {
                if (tlsError) return void(done = true);
                http::async_write(stream, request, [&](const error_code& writeError, std::size_t) {
                    if (writeError) return void(done = true);
                    http::async_read(stream, buffer, parser, [&](const error_code& readError, std::size_t) {
                        ok = !readError;
                        done = true;
                    });
                });
            });
        });
    // Only transport and parse failures or a timeout give nothing; an error status such as 404 is
    // an answer like any other.
    if (!runUntil(context, done, timeout) || !ok) return std::nullopt;
    const auto& response = parser.get();
    HttpAnswer answer;
    answer.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A field that occurs more than once keeps its last value only.
        answer.headers[name] = std::string(field.value());
    }
    answer.body = response.body();
    return answer;
}

}  // namespace

std::unique_ptr<WebSocketClient> WebSocketClient::connect(std::uint16_t port, const std::string& target,
                                                          const ClientOptions& options,
                                                          std::string* failure) {
    std::string reason;
    auto client =
        options.tls ? open<true>(port, target, options, reason) : open<false>(port, target, options, reason);
    // Written on success too, when it becomes an empty string.
    if (failure) *failure = reason;
    return client;
}

std::optional<nlohmann::json> WebSocketClient::receiveJSON(std::chrono::milliseconds timeout) {
    auto message = receive(timeout);
    if (!message || message->kind != WebSocketMessage::Kind::text) return std::nullopt;
    // With exceptions off, bad input yields a discarded value instead of throwing.
    auto value = nlohmann::json::parse(message->data, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool WebSocketClient::sendJSON(const nlohmann::json& value, std::chrono::milliseconds timeout) {
    // dump() throws if a string in the value is not valid UTF-8.
    return sendText(value.dump(), timeout);
}

bool WebSocketClient::sendText(std::string text, std::chrono::milliseconds timeout) {
    return send({WebSocketMessage::Kind::text, std::move(text)}, timeout);
}

bool WebSocketClient::sendBinary(std::string bytes, std::chrono::milliseconds timeout) {
    return send({WebSocketMessage::Kind::binary, std::move(bytes)}, timeout);
}

std::optional<HttpAnswer> httpRequest(std::uint16_t port, const std::string& method,
                                      const std::string& target, const ClientOptions& options,
                                      std::chrono::milliseconds timeout) {
    // Declared before the stream so that it outlives it; handlers left over from a timeout are
    // destroyed with it and never run.
    asio::io_context context;
    if (options.tls) {
        asio::ssl::context tls = clientContext(options);
        beast::ssl_stream<beast::tcp_stream> stream(context, tls);
        stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        return exchange(context, stream, options, method, target, port, timeout,
                        [&](auto then) { stream.async_handshake(asio::ssl::stream_base::client, then); });
    }
    beast::tcp_stream stream(context);
    return exchange(context, stream, options, method, target, port, timeout,
                    [](auto then) { then(error_code{}); });
}

}  // namespace rh::test
