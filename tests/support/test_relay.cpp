/*
 * Runs a WebSocket server, plain or over TLS, on a background thread, so that tests can play the
 * server's side of a connection with blocking calls. An accepted socket becomes a SessionOn, which
 * goes through its handshakes and is then queued in Core, where TestRelay::accept picks it up.
 * From there results travel back through the session's SocketMailbox. Destroying the relay refuses
 * new work, drops the live sessions and joins the thread. The rest provides a port that refuses
 * connections, and builds the messages and password proof with which a controller authenticates.
 */
#include "tests/support/test_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include "tests/support/controller_proof.h"
#include "tests/support/self_signed.h"
#include "tests/support/socket_mailbox.h"

namespace rh::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class Session;

[[noreturn]] void openSslFailed(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what);
}

}  // namespace

// State shared by the relay and its sessions, which may outlive the TestRelay object in a test's
// hands. The TLS context, certificate, address and port are set before the thread starts and only
// read afterwards, so they need no lock.
struct TestRelay::Core {
    Core() : work(context.get_executor()) {}

    // Queues `handler` on the relay's thread unless the relay is shutting down.
    template <class Handler>
    bool post(Handler&& handler) {
        // The destructor sets stopped under this same lock before it posts its shutdown handler. A
        // handler is thus either queued ahead of the shutdown or refused, and a refused caller
        // knows not to wait for a result.
        std::lock_guard lock(mutex);
        if (stopped) return false;
        asio::post(context, std::forward<Handler>(handler));
        return true;
    }

    void accepted(std::shared_ptr<RelayConnection> connection) {
        {
            std::lock_guard lock(mutex);
            ready.push_back(std::move(connection));
        }
        changed.notify_all();
    }

    asio::io_context context;
    // Keeps run() from returning while there is nothing to do; the destructor resets it to let the
    // thread finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<asio::ssl::context> tls;
    std::string certificatePEM;
    tcp::acceptor acceptor{context};
    std::uint16_t port = 0;
    std::string address;
    std::thread thread;

    std::mutex mutex;  // guards the members below
    std::condition_variable changed;
    bool stopped = false;
    std::deque<std::shared_ptr<RelayConnection>> ready;
    // Weak, so that this list does not keep finished connections alive. It exists for the
    // destructor to find the sessions it must drop.
    std::vector<std::weak_ptr<Session>> sessions;
};

namespace {

using Core = TestRelay::Core;

// The relay's side of one connection. Test-thread calls post to the relay's thread and wait on
// the mailbox; the stream is touched only on the relay's thread.
class Session : public RelayConnection, public std::enable_shared_from_this<Session> {
public:
    explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    virtual void start() = 0;
    // Relay thread: closes the socket and marks the end.
    virtual void dropNow() = 0;

    std::string target() const override {
        return mailbox_.read([&] { return target_; });
    }
    std::string hostHeader() const override {
        return mailbox_.read([&] { return host_; });
    }

    std::optional<WebSocketMessage> receive(std::chrono::milliseconds timeout) override {
        return mailbox_.receive(timeout);
    }

    // Tickets count messages, and the queue is written in order, so the third message has gone out
    // once three writes are counted. A false result after a timeout does not withdraw the message,
    // which may still be written later.
    bool send(WebSocketMessage message, std::chrono::milliseconds timeout) override {
        const auto ticket = mailbox_.ticket();
        if (!ticket) return false;
        // The captured pointer keeps the session alive until the handler has run, even if the test
        // lets go of the connection meanwhile.
        if (!core_->post([self = shared_from_this(), message = std::move(message)]() mutable {
                self->enqueue(Item{std::move(message), std::nullopt});
            })) {
            return false;
        }
        return mailbox_.waitWritten(*ticket, timeout);
    }

    // The close frame queues behind messages already waiting, so those go out first.
    bool close(std::uint16_t code, std::chrono::milliseconds timeout) override {
        if (!core_->post([self = shared_from_this(), code] { self->enqueue(Item{{}, code}); })) return false;
        return mailbox_.waitCloseAnswered(timeout);
    }

    void drop() override {
        // A refused post means that the relay is shutting down, and its destructor drops the
        // sessions itself.
        if (!core_->post([self = shared_from_this()] { self->dropNow(); })) return;
        mailbox_.waitForEnd(kRelayWait);
    }

    void stopReading() override {
        if (!core_->post([self = shared_from_this()] { self->stopReadingNow(); })) return;
        // A connection that ends by itself also satisfies the wait, since no read will follow.
        mailbox_.waitUntil(kRelayWait, [&](bool ended) { return readingStopped_ || ended; });
    }

    // Call this after stopReading. Otherwise the read loop takes the data itself, and a later
    // stopReading would cancel the wait. Once data has been seen the flag stays set, so further
    // calls return true at once.
    bool waitForUnreadData(std::chrono::milliseconds timeout) override {
        if (!core_->post([self = shared_from_this()] { self->watchForData(); })) return false;
        return mailbox_.waitUntil(timeout, [&](bool) { return unreadData_; });
    }

    bool waitForEnd(std::chrono::milliseconds timeout) override { return mailbox_.waitForEnd(timeout); }

    std::optional<std::uint16_t> clientCloseCode(std::chrono::milliseconds timeout) override {
        return mailbox_.waitPeerCloseCode(timeout);
    }

protected:
    struct Item {
        WebSocketMessage message;
        std::optional<std::uint16_t> closeCode;  // set: a close frame instead of a message
    };

    virtual void startRead() = 0;
    virtual void startWrite(const Item& item) = 0;
    virtual void cancelRead() = 0;
    virtual void watchForData() = 0;

    void enqueue(Item item) {
        // Adding to the back of a deque leaves references to its front valid, so a write in
        // progress can go on using the front item's bytes.
        outbound_.push_back(std::move(item));
        pump();
    }

    // Starts the next write only if none is running, as the stream allows one at a time. The item
    // stays at the front of the queue until written() removes it, because the write refers to its
    // data.
    void pump() {
        if (writing_ || outbound_.empty() || finished_) return;
        writing_ = true;
        startWrite(outbound_.front());
    }

    void written(const error_code& ec) {
        writing_ = false;
        const bool wasClose = outbound_.front().closeCode.has_value();
        outbound_.pop_front();
        // A close is the last thing sent: whatever is queued behind it is never written. The
        // answer is recorded before finish() marks the end, as waitCloseAnswered reads it as soon
        // as the end wakes it.
        if (wasClose) {
            mailbox_.closeDone(!ec);
            return finish();
        }
        if (ec) return finish();
        // Only messages are counted, not close frames, which keeps the count in step with the
        // tickets.
        mailbox_.wrote();
        pump();
    }

    // Reads one message at a time: received() calls back here after each, until reading is stopped
    // or the connection is over.
    void readLoop() {
        if (stopReading_ || finished_) return;
        reading_ = true;
        startRead();
    }

    void received(const error_code& ec, std::optional<WebSocketMessage> message,
                  std::optional<std::uint16_t> closeCode) {
        reading_ = false;
        // A message that was complete before the cancellation took effect is still delivered. An
        // aborted read is the expected outcome of stopping and leaves the connection open, while
        // other errors end it.
        if (stopReading_) {
            if (!ec && message) mailbox_.received(std::move(*message));
            mailbox_.update([&] { readingStopped_ = true; });
            if (ec && ec != asio::error::operation_aborted) finish();
            return;
        }
        if (ec) {
            // Stored before finish(), so that a test woken by the end finds the code in place.
            if (closeCode) mailbox_.peerClosedWith(*closeCode);
            return finish();
        }
        mailbox_.received(std::move(*message));
        readLoop();
    }

    void stopReadingNow() {
        stopReading_ = true;
        // With a read in flight, its completion in received() reports the stop. With none, nobody
        // else would, so it is reported here.
        if (reading_) {
            cancelRead();
        } else {
            mailbox_.update([&] { readingStopped_ = true; });
        }
    }

    void dataArrived() {
        mailbox_.update([&] { unreadData_ = true; });
    }

    // Relay thread: the connection is over; the socket is closed and waiters are woken.
    void finish() {
        // Closing the socket makes pending operations fail, and their handlers come back here; the
        // flag turns those later calls into no-ops.
        if (finished_) return;
        finished_ = true;
        dropNow();
    }

    std::shared_ptr<Core> core_;  // first member: keeps the I/O context alive for the stream

    // Relay thread only.
    std::deque<Item> outbound_;
    bool writing_ = false;
    bool reading_ = false;
    bool stopReading_ = false;
    bool finished_ = false;

    SocketMailbox mailbox_;
    // Guarded by the mailbox's lock.
    std::string target_;
    std::string host_;
    bool readingStopped_ = false;
    bool unreadData_ = false;
};

// Supplies the stream operations that Session leaves open. A connection goes from start() through
// the TLS handshake, if Secure, to reading the HTTP request, accepting the upgrade and the read
// loop. Every step is asynchronous, and its handler holds a shared pointer to the session, so the
// object lives as long as an operation is pending.
template <bool Secure>
class SessionOn final : public Session {
public:
    using Stream = std::conditional_t<Secure, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                      websocket::stream<beast::tcp_stream>>;

    // The base class is built first, so makeStream can use core_ although the parameter has
    // already been moved from.
    SessionOn(std::shared_ptr<Core> core, tcp::socket socket)
        : Session(std::move(core)), ws_(makeStream(std::move(socket))) {}

    void start() override {
        // The plain stream has no TLS handshake, so this branch must not even be compiled for it.
        if constexpr (Secure) {
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self = self()](const error_code& ec) {
                                                 if (ec) return self->finish();
                                                 self->readRequest();
                                             });
        } else {
            readRequest();
        }
    }

    void dropNow() override {
        // Set here as well as in finish(), because drop() and the relay's destructor come here
        // directly.
        finished_ = true;
        error_code ignored;
        // No close frame is sent, so the client sees the connection break off. Errors are ignored,
        // since the peer may be gone or the socket already closed.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        // Comes last, so that waiters wake only once the socket is closed.
        mailbox_.ended();
    }

private:
    Stream makeStream(tcp::socket socket) {
        if constexpr (Secure) {
            return Stream(std::move(socket), *core_->tls);
        } else {
            return Stream(std::move(socket));
        }
    }

    // Needs a shared_ptr that already owns the session, so it cannot be used in the constructor.
    std::shared_ptr<SessionOn> self() { return std::static_pointer_cast<SessionOn>(shared_from_this()); }

    void readRequest() {
        // The request is read separately and kept, so that its target and Host header are still at
        // hand when the upgrade is accepted.
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = self()](const error_code& ec, std::size_t) {
                             if (ec) return self->finish();
                             self->acceptWebSocket();
                         });
    }

    void acceptWebSocket() {
        // Whole messages in single frames, as a relay would send them.
        ws_.auto_fragment(false);
        ws_.async_accept(request_, [self = self()](const error_code& ec) {
            if (ec) return self->finish();
            // Filled in before the connection is queued, so a test that gets it from accept()
            // finds both values. A client whose handshake fails is never queued.
            self->mailbox_.update([&] {
                self->target_ = std::string(self->request_.target());
                self->host_ = std::string(self->request_[http::field::host]);
            });
            self->core_->accepted(self);
            self->readLoop();
        });
    }

    void startRead() override {
        ws_.async_read(buffer_, [self = self()](const error_code& ec, std::size_t) {
            std::optional<WebSocketMessage> message;
            std::optional<std::uint16_t> closeCode;
            if (!ec) {
                message = WebSocketMessage{
                    self->ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                    beast::buffers_to_string(self->buffer_.data())};
            } else if (self->ws_.reason().code != websocket::close_code::none) {
                // Also when answering the close failed because the client was already gone.
                closeCode = self->ws_.reason().code;
            }
            // Reads append to the buffer. Without emptying it, "ab" followed by "cd" would arrive
            // as "ab" and then "abcd".
            self->buffer_.consume(self->buffer_.size());
            self->received(ec, std::move(message), closeCode);
        });
    }

    void startWrite(const Item& item) override {
        if (item.closeCode) {
            // Beast sends the close frame and then waits for the peer's, so success here means
            // that the client answered.
            ws_.async_close(websocket::close_reason(*item.closeCode),
                            [self = self()](const error_code& ec) { self->written(ec); });
            return;
        }
        // The setting applies to the messages that follow, so it is chosen anew before each write.
        ws_.text(item.message.kind == WebSocketMessage::Kind::text);
        ws_.async_write(asio::buffer(item.message.data),
                        [self = self()](const error_code& ec, std::size_t) { self->written(ec); });
    }

    // Beast takes a cancelled read as a failed stream, which is why stopReading is for good.
    void cancelRead() override {
        error_code ignored;
        // This cancels everything pending on the socket, including a write in progress.
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
    }

    void watchForData() override {
        // Waits until the socket is readable without taking any bytes, so the data stays unread.
        beast::get_lowest_layer(ws_).socket().async_wait(tcp::socket::wait_read,
                                                         [self = self()](const error_code& ec) {
                                                             if (!ec) self->dataArrived();
                                                         });
    }

    Stream ws_;
    // Buffer and request are members because the asynchronous operations use them after the
    // starting call has returned.
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

// The handler waits inside the context that Core owns, so a strong pointer to Core would form a
// cycle; hence the weak one. An error, such as the acceptor being closed at shutdown, ends the
// chain of accepts.
void acceptNext(const std::shared_ptr<Core>& core) {
    core->acceptor.async_accept([weak = std::weak_ptr<Core>(core)](const error_code& ec, tcp::socket socket) {
        auto owner = weak.lock();
        if (ec || !owner) return;
        // Acknowledgements leave at once, as a relay's should.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::shared_ptr<Session> session;
        if (owner->tls) {
            session = std::make_shared<SessionOn<true>>(owner, std::move(socket));
        } else {
            session = std::make_shared<SessionOn<false>>(owner, std::move(socket));
        }
        {
            std::lock_guard lock(owner->mutex);
            // Removes the entries of sessions that are gone, so the list does not grow with every
            // connection ever made.
            std::erase_if(owner->sessions, [](const auto& s) { return s.expired(); });
            // Listed before it starts, so that shutdown also reaches a session still in its
            // handshake.
            owner->sessions.push_back(session);
        }
        session->start();
        // start() only begins the handshake, so a slow client does not hold up the next one.
        acceptNext(owner);
    });
}

}  // namespace

// A binary message or invalid JSON gives nothing, just as a timeout does, but the message has been
// taken from the inbox. The last argument makes parse return a discarded value instead of
// throwing.
std::optional<nlohmann::json> RelayConnection::receiveJSON(std::chrono::milliseconds timeout) {
    auto message = receive(timeout);
    if (!message || message->kind != WebSocketMessage::Kind::text) return std::nullopt;
    auto value = nlohmann::json::parse(message->data, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool RelayConnection::sendText(std::string text, std::chrono::milliseconds timeout) {
    return send({WebSocketMessage::Kind::text, std::move(text)}, timeout);
}

bool RelayConnection::sendJSON(const nlohmann::json& value, std::chrono::milliseconds timeout) {
    return sendText(value.dump(), timeout);
}

bool RelayConnection::sendBinary(std::string bytes, std::chrono::milliseconds timeout) {
    return send({WebSocketMessage::Kind::binary, std::move(bytes)}, timeout);
}

TestRelay::TestRelay() : TestRelay(Options{}) {}

TestRelay::TestRelay(Options options) : core_(std::make_shared<Core>()) {
    // Has to be done before the first accept, because acceptNext picks the session type by whether
    // the TLS context exists.
    if (options.tls) {
        SelfSignedCertificate certificate = makeSelfSignedCertificate(options.certificateNames);
        core_->tls.emplace(asio::ssl::context::tls_server);
        core_->tls->use_certificate(asio::buffer(certificate.certificatePEM), asio::ssl::context::pem);
        core_->tls->use_private_key(asio::buffer(certificate.keyPEM), asio::ssl::context::pem);
        core_->certificatePEM = std::move(certificate.certificatePEM);
    }
    core_->address = options.address;
    // Port 0 lets the system choose a free port, which is read back after binding. The address
    // must be an IPv4 literal; a host name makes make_address_v4 throw.
    const tcp::endpoint where(asio::ip::make_address_v4(options.address), 0);
    core_->acceptor.open(where.protocol());
    core_->acceptor.bind(where);
    core_->acceptor.listen();
    core_->port = core_->acceptor.local_endpoint().port();
    // Queued before the thread starts, so run() finds work at once and nothing else touches the
    // acceptor meanwhile.
    acceptNext(core_);
    // A raw pointer is enough, because the destructor joins the thread before it releases the
    // core.
    core_->thread = std::thread([core = core_.get()] { core->context.run(); });
}

TestRelay::~TestRelay() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopped = true;
    }
    // Runs on the relay's thread, the only one that may touch the acceptor and the streams.
    asio::post(core_->context, [core = core_.get()] {
        error_code ignored;
        core->acceptor.close(ignored);
        // The strong references keep the sessions alive while they are dropped, after the lock has
        // been released.
        std::vector<std::shared_ptr<Session>> live;
        {
            std::lock_guard lock(core->mutex);
            for (auto& weak : core->sessions) {
                if (auto session = weak.lock()) live.push_back(std::move(session));
            }
        }
        for (auto& session : live) session->dropNow();
    });
    // With the guard gone, run() returns once the cancelled operations have delivered their last
    // handlers, and join() waits for that.
    core_->work.reset();
    core_->thread.join();
    // The queue holds connections that hold the core; let go of them so the core can go.
    std::lock_guard lock(core_->mutex);
    core_->ready.clear();
}

std::uint16_t TestRelay::port() const {
    return core_->port;
}

std::string TestRelay::url(std::string_view target) const {
    return std::string(core_->tls ? "wss" : "ws") + "://" + core_->address + ":" + std::to_string(core_->port) +
           std::string(target);
}

WebSocketEndpoint TestRelay::endpoint(std::string_view target) const {
    return WebSocketEndpoint{core_->tls.has_value(), core_->address, core_->port, std::string(target)};
}

const std::string& TestRelay::certificatePEM() const {
    return core_->certificatePEM;
}

// Returns connections in the order in which their handshakes finished, or null on timeout.
std::shared_ptr<RelayConnection> TestRelay::accept(std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->mutex);
    if (!core_->changed.wait_for(lock, timeout, [&] { return !core_->ready.empty(); })) return nullptr;
    auto connection = std::move(core_->ready.front());
    core_->ready.pop_front();
    return connection;
}

// Binds a loopback port but never listens on it, so connection attempts are refused. Holding the
// socket open keeps others from being given the port in the meantime.
ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close() may change errno, so it is saved first. The descriptor is closed here because
        // the destructor does not run when a constructor throws.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    // getsockname has replaced the requested port 0 with the one the system chose, in network byte
    // order.
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

// The text is twice as long as the byte count: 16 bytes give 32 characters.
std::string randomHex(std::size_t bytes) {
    std::string buffer(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(bytes)) != 1) {
        openSslFailed("RAND_bytes");
    }
    return toHex(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size());
}

// Derives a 32-byte verifier from the password with PBKDF2-HMAC-SHA256 and passes it on as 64 hex
// characters, together with the nonce. The salt goes in as decoded bytes, not as its hex text.
std::string controllerProof(std::string_view password, std::string_view saltHex, int iterations,
                            std::string_view nonce) {
    const auto salt = fromHex(saltHex);
    if (!salt) throw std::invalid_argument("the salt is not lowercase hex text");
    unsigned char verifier[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt->data()),
                          static_cast<int>(salt->size()), iterations, EVP_sha256(), sizeof verifier,
                          verifier) != 1) {
        openSslFailed("PKCS5_PBKDF2_HMAC");
    }
    return proofFromVerifier(toHex(verifier, sizeof verifier), nonce);
}

nlohmann::json offerMessage(const std::string& offer, const std::string& nonce) {
    return {{"type", "offer"}, {"offer", offer}, {"nonce", nonce}};
}

std::optional<nlohmann::json> authenticateMessage(const nlohmann::json& challenge, std::string_view password,
                                                  const std::string& nonce) {
    if (!challenge.is_object()) return std::nullopt;
    const auto offer = challenge.find("offer");
    const auto salt = challenge.find("salt");
    const auto iterations = challenge.find("iterations");
    // Types are checked first, so that a malformed challenge gives nothing instead of a JSON
    // exception. A salt that is a string but not valid hex still makes controllerProof throw.
    if (offer == challenge.end() || !offer->is_string() || salt == challenge.end() || !salt->is_string() ||
        iterations == challenge.end() || !iterations->is_number_integer()) {
        return std::nullopt;
    }
    // The same nonce goes into the message and into the proof, so the two belong together.
    return nlohmann::json{
        {"type", "authenticate"},
        {"offer", *offer},
        {"nonce", nonce},
        {"proof", controllerProof(password, salt->get<std::string>(), iterations->get<int>(), nonce)}};
}

}  // namespace rh::test
