// The remote-relay program on the loopback with scripted hosts and controllers: HTTP, every
// refusal on the wire, a pairing end to end, connections that go away mid-stream, oversized
// messages, a slow reader, TLS and its reload, the web edges (origins, response headers,
// requests per connection, who reads /metrics, log lines), the connection limits, the client's
// address behind a trusted proxy and the command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "identity/security_tools.h"
#include "tests/integration/server/relay_program.h"
#include "tests/support/controller_messages.h"
#include "tests/support/test_relay.h"
#include "tests/support/websocket_client.h"

namespace rh::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Hosts register on the first path and controllers connect on the second. The relay treats them
// differently: the origin test below expects a foreign Origin to be refused on the controller path
// and accepted on the host path.
constexpr const char* hostPath = "/browser/v2/socket";
constexpr const char* controllerPath = "/browser/v2/controller";

// The registration a host sends first. What it offers here comes back later: the "accepted"
// message of a pairing carries frameAck true and the codec h264-avcc.
json hello(const std::string& key) {
    return {{"role", "agent-v2"},  {"key", key},       {"name", "Studio"},
            {"passwordSet", true}, {"frameAck", true}, {"videoCodecs", {"h264-avcc"}}};
}

// A scripted host registered with its own random key.
struct ScriptedHost {
    // Connects and registers in one step, and throws if either fails, so a constructed host is one
    // the relay has confirmed. The reply must name the device ID computed here from the key, which
    // also checks that the relay and this program derive the same ID.
    ScriptedHost(const RelayProgram& relay, const ClientOptions& options)
        : key(randomHex(32)), deviceId(SecurityTools::deviceID(key)) {
        std::string failure;
        socket = WebSocketClient::connect(relay.port(), hostPath, options, &failure);
        if (!socket) throw std::runtime_error("host: " + failure);
        socket->sendJSON(hello(key));
        const auto ready = socket->receiveJSON();
        if (ready != json{{"type", "ready"}, {"deviceId", deviceId}}) throw std::runtime_error("no ready");
    }
    explicit ScriptedHost(const RelayProgram& relay) : ScriptedHost(relay, relay.clientOptions()) {}
    WebSocketClient* operator->() const { return socket.get(); }

    // Must stay declared before deviceId: members are initialized in declaration order, and
    // deviceId is computed from key.
    std::string key;
    std::string deviceId;
    std::unique_ptr<WebSocketClient> socket;
};

// Takes the caller's options but replaces the two TLS settings with the relay's, so a test can
// pass a small receive buffer without caring whether the relay speaks TLS. The result is null when
// the connection fails.
std::unique_ptr<WebSocketClient> controllerSocket(const RelayProgram& relay, ClientOptions options = {}) {
    options.tls = relay.clientOptions().tls;
    options.trustedCertificatePEM = relay.clientOptions().trustedCertificatePEM;
    return WebSocketClient::connect(relay.port(), controllerPath, options);
}

// A controller socket that takes at most 4 KiB at a time: a slow reader once it stops reading.
ClientOptions smallReceiveBuffer() {
    ClientOptions options;
    options.receiveBuffer = 4096;
    return options;
}

// Pairs a new controller with `host` up to "accepted" on both sides; answers the offer.
std::unique_ptr<WebSocketClient> streamingController(const RelayProgram& relay, ScriptedHost& host,
                                                     std::string& offer, ClientOptions options = {}) {
    // Null checks with a plain return stand here because gtest's ASSERT macros only work in
    // functions returning void. A caller has to check the result before using it.
    auto controller = controllerSocket(relay, options);
    EXPECT_TRUE(controller);
    if (!controller) return nullptr;
    controller->sendJSON(connectMessage(host.deviceId, randomNonce()));
    const auto offerMessage = host->receiveJSON();
    EXPECT_TRUE(offerMessage && (*offerMessage)["type"] == "offer");
    if (!offerMessage) return nullptr;
    // Handed to the caller too, because the host's messages must name the offer and the messages
    // the relay passes to the host carry it.
    offer = (*offerMessage)["offer"];
    host->sendJSON(
        {{"type", "challenge"}, {"offer", offer}, {"salt", randomHex(16)}, {"iterations", 600000}});
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "challenge");
    // A random proof is enough: the relay hands it on to the host, and the scripted host below
    // consents without checking it.
    controller->sendJSON({{"type", "authenticate"}, {"proof", randomHex(32)}});
    EXPECT_EQ(host->receiveJSON().value_or(nullptr)["type"], "authenticate");
    host->sendJSON({{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", true}});
    // The replies to the consent are read here on both sides. Left unread, they would be the first
    // thing a caller receives where it expects a video packet or a "viewer-left".
    EXPECT_EQ(host->receiveJSON().value_or(nullptr)["type"], "accepted");
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "consent");
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "accepted");
    return controller;
}

// Builds a header of 9 bytes followed by `payload` bytes of filler, so a payload of 1000 makes a
// packet of 1009 bytes. The sequence number fills bytes 0 to 7 with the highest byte first: for
// 258 the shifts by 8 and 0 give byte 6 the value 1 and byte 7 the value 2.
std::string videoPacket(std::size_t payload, std::uint64_t sequence) {
    std::string packet(9 + payload, 'v');
    for (int i = 0; i < 8; ++i)
        packet[static_cast<std::size_t>(i)] = static_cast<char>(sequence >> (56 - 8 * i));
    packet[8] = 1;
    return packet;
}

// What a TLS client offers: its protocol versions and, for TLS 1.2 and older, its cipher list.
struct TlsOffer {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    std::string ciphers;  // empty: OpenSSL's own
};

struct RawAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lowercase
    std::string body;
};

// A client connection to 127.0.0.1 that writes requests byte for byte and reads the answers one
// by one, in plain text or over TLS with exactly the versions and ciphers a case offers (any
// certificate accepted: the case looks at it). Reads and writes give up after 5 s.
class RawConnection {
public:
    // A failed connection or handshake does not throw but leaves ready_ false, because a refused
    // handshake is the expected result of some cases. Only a cipher list that the local library
    // cannot offer throws.
    explicit RawConnection(std::uint16_t port, const std::optional<TlsOffer>& tls = std::nullopt) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, so that the reads and writes of the TLS handshake, which use the
        // same socket, are bounded as well.
        const timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        if (!tls) {
            ready_ = true;
            return;
        }
        context_.reset(SSL_CTX_new(TLS_client_method()));
        // Whatever the system's policy: the server alone decides here.
        SSL_CTX_set_security_level(context_.get(), 0);
        // Equal minimum and maximum pin the handshake to one version, so its success or failure
        // tells about that version alone.
        SSL_CTX_set_min_proto_version(context_.get(), tls->minVersion);
        SSL_CTX_set_max_proto_version(context_.get(), tls->maxVersion);
        // Without this check a cipher missing from the local library would make the handshake
        // fail, and a case expecting a refusal would pass although the relay was never asked.
        if (!tls->ciphers.empty() && SSL_CTX_set_cipher_list(context_.get(), tls->ciphers.c_str()) != 1) {
            throw std::runtime_error("this OpenSSL lacks " + tls->ciphers);
        }
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        ready_ = SSL_connect(ssl_.get()) == 1;
    }
    ~RawConnection() {
        // The TLS state is freed before the socket it uses is closed. SSL_set_fd leaves closing
        // the descriptor to the caller, hence the explicit close; no TLS close notification is
        // sent.
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor. A copy would close the same number a second time, possibly
    // after it had been given to another socket.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Whether the connection and any TLS handshake succeeded.
    bool ready() const { return ready_; }

    // The certificate the server presented, in PEM form.
    std::string peerCertificatePEM() const {
        if (!ssl_) return {};
        // The get1 form returns a counted reference, which the unique_ptr releases. With a plain
        // connection the function has already returned an empty string.
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl_.get()),
                                                                      X509_free);
        const std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), BIO_free);
        if (!certificate || PEM_write_bio_X509(text.get(), certificate.get()) != 1) return {};
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the bytes are copied into the result
        // before the BIO is freed on return.
        const long size = BIO_get_mem_data(text.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    // Sends all the bytes or returns false. A call may take only part of them, so what was sent is
    // cut off the front and the loop goes on with the rest. On a plain connection MSG_NOSIGNAL
    // turns a peer that has gone into a false result instead of a SIGPIPE that would end the test
    // program.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const long sent = ssl_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                                   : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // The next answer: its header, and its body when it gives a Content-Length; nothing when the
    // connection ends first or nothing comes in time.
    std::optional<RawAnswer> answer() {
        std::size_t end;
        // Reads until the empty line that ends the header. Whatever arrived beyond it stays in
        // buffer_ and serves as the body or as the start of the next answer.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        RawAnswer answer;
        std::istringstream lines(buffer_.substr(0, end));
        std::string line;
        std::getline(lines, line);
        // The prefix is 9 characters long, so the three digits of the status begin at index 9:
        // "HTTP/1.1 404 Not Found" gives 404.
        if (line.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
        answer.status = std::stoi(line.substr(9, 3));
        while (std::getline(lines, line)) {
            // getline splits at the line feed and leaves the carriage return. The last header line
            // has none, because the text was cut off before the closing "\r\n\r\n".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            // The value starts at the first character after the colon that is not a space. A
            // header that occurs twice keeps its last value.
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        buffer_.erase(0, end + 4);
        const auto length = answer.headers.find("content-length");
        // Without a Content-Length the body is taken as empty, which suits an upgrade answer with
        // status 101; bytes that follow stay in buffer_.
        const std::size_t size = length == answer.headers.end() ? 0 : std::stoul(length->second);
        while (buffer_.size() < size) {
            if (!fill()) return std::nullopt;
        }
        answer.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return answer;
    }

    // Whether the server has closed the connection, with nothing more to read.
    bool ended() { return buffer_.empty() && !fill(); }

private:
    // Appends one read of up to 16 KiB to buffer_. False stands alike for a closed connection, an
    // error and a receive timeout, so its callers cannot tell these apart.
    bool fill() {
        char chunk[16384];
        const long got =
            ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool ready_ = false;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, SSL_CTX_free};
    // Null on a plain connection; write, fill and peerCertificatePEM choose their path by it. It
    // is declared after context_ and so is freed first.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    std::string buffer_;
};

// A WebSocket upgrade request for `path`, with an Origin header unless it is empty.
std::string upgradeRequest(const std::string& path, const std::string& host, const std::string& origin) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often `text` occurs in the relay's log.
std::size_t logCount(const RelayProgram& relay, const std::string& text) {
    // One copy of the log is searched throughout, so positions stay valid while the relay goes on
    // writing. Matches do not overlap. `text` must not be empty: the search position would never
    // move on and the loop would not end.
    const std::string log = relay.log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// Waits until the log holds `text` `count` times: the relay writes its line just after the
// event the case caused.
bool logReaches(const RelayProgram& relay, const std::string& text, std::size_t count) {
    // Satisfied by `count` or more occurrences. It suits a line that repeats: a caller that raises
    // the count by one for each event waits for the new line and is not content with one from an
    // earlier event.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (logCount(relay, text) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The value of one sample line of the metrics text, or -1.
long long metric(const RelayProgram& relay, const std::string& name) {
    const auto answer = httpRequest(relay.port(), "GET", "/metrics", relay.clientOptions());
    if (!answer) return -1;
    // The line break before and the space after pin the name to the start of a sample line. For
    // "remote_relay_hosts" this passes over "# TYPE remote_relay_hosts gauge", where a space
    // precedes the name. Labels are part of the name and must be given as printed. The value
    // begins after the name and these two characters, and stoll stops at the end of the line.
    const auto at = answer->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(answer->body.substr(at + name.size() + 2));
}

TEST(RelayProgram, ServesThePageHealthAndMetricsOverHttp) {
    RelayProgram relay;
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;
        std::string type;
    };
    // The log lies next to the web directory, so "/../relay.log" would reach a real file if the
    // relay let a path climb out of its root. The encoded form of the dots must fail in the same
    // way. HEAD has the type of the GET answer but no body.
    const Case cases[] = {
        {"GET", "/", 200, "<!doctype html><title>controller</title>\n", "text/html; charset=utf-8"},
        {"GET", "/index.html?session=1", 200, "<!doctype html><title>controller</title>\n",
         "text/html; charset=utf-8"},
        {"HEAD", "/", 200, "", "text/html; charset=utf-8"},
        {"GET", "/healthz", 200, "ok", "text/plain; charset=utf-8"},
        {"GET", "/../relay.log", 404, "not found\n", "text/plain; charset=utf-8"},
        {"GET", "/%2e%2e/relay.log", 404, "not found\n", "text/plain; charset=utf-8"},
        {"GET", "/missing.js", 404, "not found\n", "text/plain; charset=utf-8"},
        {"POST", "/healthz", 405, "GET and HEAD only\n", "text/plain; charset=utf-8"},
        {"GET", hostPath, 426, "WebSocket only\n", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Not const, because operator[] on the headers inserts a missing name as an empty string.
        // An absent header then fails the comparison instead of ending the test with an exception.
        auto answer = httpRequest(relay.port(), c.method, c.target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(answer->headers["content-type"], c.type);
        EXPECT_EQ(answer->headers["x-content-type-options"], "nosniff");
        EXPECT_FALSE(answer->headers["content-security-policy"].empty());
        EXPECT_FALSE(answer->headers.contains("strict-transport-security")) << "only over TLS";
    }
    // The page's own copy of its policy says the same as the header.
    const std::string page = fileText(RH_WEB_SOURCE_DIR "/index.html");
    std::smatch meta;
    ASSERT_TRUE(std::regex_search(
        page, meta, std::regex("http-equiv=\"Content-Security-Policy\"\\s+content=\"([^\"]*)\"")));
    EXPECT_EQ(httpRequest(relay.port(), "GET", "/")->headers["content-security-policy"], meta[1].str());
    // The page counts 15 characters for the doctype, 7 for the opening title tag, 10 for the word,
    // 8 for the closing tag and 1 for the line break: 41. A HEAD answer gives the length that GET
    // would send.
    EXPECT_EQ(httpRequest(relay.port(), "HEAD", "/")->headers["content-length"], "41");
    auto metrics = httpRequest(relay.port(), "GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    // The type line has to be followed directly by its sample, and with no host registered the
    // sample is 0.
    EXPECT_NE(metrics->body.find("# TYPE remote_relay_hosts gauge\nremote_relay_hosts 0\n"),
              std::string::npos);
    EXPECT_NE(relay.log().find("http from 127.0.0.1: GET /healthz 200"), std::string::npos) << relay.log();

    // A connection that ends without a request has its line too.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(silent);
    EXPECT_TRUE(relay.logShows("connection from 127.0.0.1 ended before a request: closed by the peer"))
        << relay.log();
}

// Goes through the protocol in one relay, because the counters checked at the end add up what
// happened before. A new refusal put in between has to be added to the expected numbers there.
TEST(RelayProgram, RefusesOnTheWireAndRelaysAPairing) {
    RelayProgram relay;
    ScriptedHost host(relay);

    // Refusals, each closing the connection.
    auto duplicate = WebSocketClient::connect(relay.port(), hostPath);
    ASSERT_TRUE(duplicate);
    // The same key as the host that is still connected. Busy may pass, so the error allows a retry
    // and the close is the normal 1000; the malformed hello below gets no retry and 1008, a policy
    // violation.
    duplicate->sendJSON(hello(host.key));
    EXPECT_EQ(duplicate->receiveJSON(),
              (json{{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}));
    EXPECT_EQ(duplicate->serverCloseCode(), 1000);
    auto badHello = WebSocketClient::connect(relay.port(), hostPath);
    ASSERT_TRUE(badHello);
    badHello->sendJSON({{"type", "hello"}});
    EXPECT_EQ(badHello->receiveJSON(), (json{{"type", "error"}, {"code", "protocol"}, {"retry", false}}));
    EXPECT_EQ(badHello->serverCloseCode(), 1008);
    struct Case {
        json connect;
        std::string code;
    };
    // The first message lacks the fields of a connect request. The second is well formed but names
    // the ID of a fresh random key under which no host has registered.
    const Case cases[] = {
        {{{"type", "connect"}}, "protocol"},
        {connectMessage(SecurityTools::deviceID(randomHex(32)), randomNonce()), "device-unavailable"},
    };
    for (const auto& c : cases) {
        auto controller = controllerSocket(relay);
        ASSERT_TRUE(controller);
        controller->sendJSON(c.connect);
        EXPECT_EQ(controller->receiveJSON(), relayError(c.code));
        EXPECT_TRUE(controller->serverCloseCode());
    }

    // A pairing: every message goes through, the offer stamped or stripped.
    auto controller = controllerSocket(relay);
    ASSERT_TRUE(controller);
    // Kept for later: its nonce has to turn up in the offer and again in the authenticate message
    // to the host, and must not turn up in the log.
    const json connect = connectMessage(host.deviceId, randomNonce());
    controller->sendJSON(connect);
    const auto offer = host->receiveJSON();
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["nonce"], connect["nonce"]);
    const std::string offerId = (*offer)["offer"];
    EXPECT_TRUE(SecurityTools::bytes(offerId, 16));

    // The first controller has only been offered to the host so far. The refusal shows that a
    // device is taken from the offer on and not just once a stream runs.
    auto busy = controllerSocket(relay);
    ASSERT_TRUE(busy);
    busy->sendJSON(connectMessage(host.deviceId, randomNonce()));
    EXPECT_EQ(busy->receiveJSON(), relayError("busy"));

    const std::string salt = randomHex(16);
    host->sendJSON({{"type", "challenge"}, {"offer", offerId}, {"salt", salt}, {"iterations", 600000}});
    // The host had to name the offer, and the controller gets the same challenge without it. In
    // the other direction the relay adds the offer and the nonce of the connect message to what
    // the controller sent.
    EXPECT_EQ(controller->receiveJSON(),
              (json{{"type", "challenge"}, {"salt", salt}, {"iterations", 600000}}));
    const std::string proof = randomHex(32);
    controller->sendJSON({{"type", "authenticate"}, {"proof", proof}});
    EXPECT_EQ(
        host->receiveJSON(),
        (json{{"type", "authenticate"}, {"offer", offerId}, {"nonce", connect["nonce"]}, {"proof", proof}}));
    host->sendJSON({{"type", "consent"}, {"offer", offerId}, {"allow", true}, {"control", true}});
    // The relay builds this message itself: control repeats the host's consent, while frameAck and
    // the codec match what hello() offered. The controller gets the consent first and then its own
    // "accepted".
    EXPECT_EQ(host->receiveJSON(), (json{{"type", "accepted"},
                                         {"offer", offerId},
                                         {"control", true},
                                         {"frameAck", true},
                                         {"streamQuality", "hd"},
                                         {"videoCodec", "h264-avcc"},
                                         {"videoWindow", 6}}));
    EXPECT_EQ(controller->receiveJSON(), (json{{"type", "consent"}, {"allow", true}, {"control", true}}));
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["videoWindow"], 6);
    const std::string packet = videoPacket(200000, 1);
    ASSERT_TRUE(host->sendBinary(packet));
    const auto received = controller->receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->kind, WebSocketMessage::Kind::binary);
    // Compared inside EXPECT_TRUE, so that a difference does not print two strings of 200009
    // bytes.
    EXPECT_TRUE(received->data == packet);
    controller->sendJSON({{"type", "frame-ack"}, {"seq", 1}});
    EXPECT_EQ(host->receiveJSON(), (json{{"type", "frame-ack"}, {"offer", offerId}, {"seq", 1}}));
    controller->sendJSON({{"type", "input"}, {"kind", "key"}, {"key", "KeyA"}, {"modifiers", json::array()}});
    EXPECT_EQ(host->receiveJSON().value_or(nullptr)["offer"], offerId);
    EXPECT_EQ(metric(relay, "remote_relay_pairings{state=\"streaming\"}"), 1);
    // The packet alone is 200009 bytes with its header, so the counter has to be above 200000
    // whatever else it includes.
    EXPECT_GT(metric(relay, "remote_relay_relayed_bytes_total{direction=\"host_to_controller\"}"), 200000);

    // The host goes away mid-stream: the controller is told and closed.
    host->drop();
    EXPECT_EQ(controller->receiveJSON(), relayError("device-unavailable"));
    EXPECT_EQ(controller->serverCloseCode(), 1000);
    EXPECT_EQ(metric(relay, "remote_relay_hosts"), 0);
    EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"busy\"}"), 1);
    // Two refusals carry this code: the hello with the wrong type and the connect message without
    // its fields. The second controller accounts for the single "busy"; the duplicate host has a
    // code of its own.
    EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"protocol\"}"), 2);

    const std::string log = relay.log();
    // Nothing that could help to take over a pairing may be logged: neither the host's key nor the
    // nonce, proof and salt that went through the relay.
    for (const auto& secret : {host.key, std::string(connect["nonce"]), proof, salt}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

TEST(RelayProgram, AControllerThatGoesAwayMidStreamFreesTheHost) {
    RelayProgram relay;
    ScriptedHost host(relay);
    // Both rounds use the same host connection. That the second pairing succeeds shows that the
    // first one, after the controller's departure, left the device free.
    for (const bool cleanly : {true, false}) {
        std::string offer;
        auto controller = streamingController(relay, host, offer);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(host->sendBinary(videoPacket(1000, 1)));
        // The packet is read before leaving, so the pairing is streaming when the controller goes
        // and no packet is left on its way.
        ASSERT_TRUE(controller->receive());
        if (cleanly)
            EXPECT_TRUE(controller->close());
        else
            controller->drop();
        EXPECT_EQ(host->receiveJSON(), (json{{"type", "viewer-left"}, {"offer", offer}}));
    }
}

TEST(RelayProgram, OversizedMessagesCloseTheirConnection) {
    RelayProgram relay;
    {
        // The inner block gives this host and its controller a lifetime of their own; the second
        // half starts with a new host and a new pairing.
        ScriptedHost host(relay);
        std::string offer;
        auto controller = streamingController(relay, host, offer);
        ASSERT_TRUE(controller);
        // The 4080 letters and the 40 characters of JSON around them make 4120 bytes, a little
        // over 4 KiB. The relay answers with 1009, message too big, and tells the host that its
        // viewer has left.
        controller->sendText(
            json{{"type", "input"}, {"kind", "text"}, {"text", std::string(4080, 'k')}}.dump());
        EXPECT_EQ(controller->serverCloseCode(), 1009);
        EXPECT_EQ(host->receiveJSON(), (json{{"type", "viewer-left"}, {"offer", offer}}));
    }
    ScriptedHost host(relay);
    std::string offer;
    auto controller = streamingController(relay, host, offer);
    ASSERT_TRUE(controller);
    // With the 9 header bytes this packet has 524297 bytes and still goes through. The next one
    // has a single byte more and costs the host its connection.
    host->sendBinary(videoPacket(512 * 1024, 1));
    EXPECT_TRUE(controller->receive()) << "512 KiB behind the header is the largest packet";
    host->sendBinary(videoPacket(512 * 1024 + 1, 2));
    // The close frame (1009) may be lost to the reset of a socket closed with the rest unread.
    EXPECT_TRUE(host->waitForEnd());
    // The controller is not at fault here: it gets the message for a device that has gone, and
    // never sees the oversized packet.
    EXPECT_EQ(controller->receiveJSON(), relayError("device-unavailable"));
}

TEST(RelayProgram, ASlowReaderLosesItsPairing) {
    RelayProgram relay({"--controller-queue", "262144"});
    ScriptedHost host(relay);
    std::string offer;
    // The small receive buffer matters: what the kernel holds for the controller does not count
    // towards the relay's queue, so large buffers would take in many packets before the relay
    // noticed a slow reader.
    auto controller = streamingController(relay, host, offer, smallReceiveBuffer());
    ASSERT_TRUE(controller);
    controller->stopReading();
    std::optional<WebSocketMessage> answer;
    // Sends at most 100 packets of 512 KiB, about 50 MiB, and looks for the host's message after
    // each one without waiting. How many are needed depends on the socket buffers, so the loop
    // stops at the first answer and not at a fixed number.
    for (std::uint64_t sequence = 1; sequence <= 100 && !answer; ++sequence) {
        ASSERT_TRUE(host->sendBinary(videoPacket(512 * 1024, sequence)));
        answer = host->receive(0ms);
    }
    // The message may still be on its way after the last packet, so one more receive waits for it
    // with the default time.
    if (!answer) answer = host->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->data), (json{{"type", "viewer-left"}, {"offer", offer}}));
    EXPECT_NE(relay.log().find("controller reads too slowly"), std::string::npos);
    EXPECT_EQ(metric(relay, "remote_relay_pairings{state=\"streaming\"}"), 0);
}

TEST(RelayProgram, ServesTlsWithTheGivenCertificate) {
    RelayProgram relay({}, true);
    const auto health = httpRequest(relay.port(), "GET", "/healthz", relay.clientOptions());
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
    EXPECT_EQ(health->headers.at("strict-transport-security"), "max-age=31536000");
    // Called without options, so the request goes out in plain text to a port that expects a TLS
    // handshake.
    EXPECT_FALSE(httpRequest(relay.port(), "GET", "/healthz")) << "no plain HTTP on a TLS port";
    // TLS is on but no certificate is named as trusted. The self-signed one must then be rejected
    // by the client, which proves that the successful requests in this test did check it.
    ClientOptions untrusted;
    untrusted.tls = true;
    EXPECT_FALSE(httpRequest(relay.port(), "GET", "/healthz", untrusted)) << "the certificate is checked";
    EXPECT_TRUE(relay.logShows("connection from 127.0.0.1 ended in the TLS handshake")) << relay.log();

    ScriptedHost host(relay);
    std::string offer;
    auto controller = streamingController(relay, host, offer);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(host->sendBinary(videoPacket(300000, 1)));
    const auto packet = controller->receive();
    ASSERT_TRUE(packet);
    // 300000 bytes of payload and the 9 of the header.
    EXPECT_EQ(packet->data.size(), 300009u);
}

TEST(RelayProgram, TlsIsForwardSecretAndAuthenticatedEncryptionOnly) {
    TempDir dir;
    const auto rsa = makeSelfSignedCertificate({"127.0.0.1"}, CertificateKey::rsa2048);
    std::ofstream(dir.path() / "rsa.pem") << rsa.certificatePEM;
    std::ofstream(dir.path() / "rsa-key.pem") << rsa.keyPEM;
    RelayProgram ecdsaRelay({}, true);
    // This relay gets its certificate through the arguments, with tls left false. Its
    // clientOptions() would therefore describe a plain connection; the cases only use its port and
    // state the TLS offer themselves.
    RelayProgram rsaRelay(
        {"--cert", (dir.path() / "rsa.pem").string(), "--key", (dir.path() / "rsa-key.pem").string()});
    struct Case {
        // A reference, so both relays have to outlive the table. Its address also tells the cases
        // apart in the trace below.
        const RelayProgram& relay;
        TlsOffer offer;
        bool accepted;
    };
    // A TLS 1.2 suite must match the certificate's key type, hence two relays: the ECDSA suites
    // can only be tried against the first and the RSA ones only against the second. Each refused
    // suite is offered alone, so the relay cannot fall back to a better one.
    const Case cases[] = {
        {ecdsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
        {ecdsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"}, true},
        {ecdsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
        {ecdsaRelay, {TLS1_3_VERSION, TLS1_3_VERSION, ""}, true},
        {ecdsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"}, false},     // CBC, SHA-1
        {ecdsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"}, false},  // CBC
        {ecdsaRelay, {TLS1_1_VERSION, TLS1_1_VERSION, ""}, false},
        {ecdsaRelay, {TLS1_VERSION, TLS1_VERSION, ""}, false},
        {rsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {rsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"}, true},
        {rsaRelay, {TLS1_3_VERSION, TLS1_3_VERSION, ""}, true},
        {rsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256"}, false},          // static RSA
        {rsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "AES256-SHA256"}, false},              // static RSA, CBC
        {rsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256"}, false},  // not ECDHE
        {rsaRelay, {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256"}, false},    // CBC
        {rsaRelay, {TLS1_1_VERSION, TLS1_1_VERSION, ""}, false},
    };
    for (const auto& c : cases) {
        // The version is printed as a decimal number: 771 is TLS 1.2 (0x0303) and 772 is TLS 1.3.
        SCOPED_TRACE((&c.relay == &rsaRelay ? "RSA " : "ECDSA ") + std::to_string(c.offer.maxVersion) + " " +
                     c.offer.ciphers);
        RawConnection connection(c.relay.port(), c.offer);
        EXPECT_EQ(connection.ready(), c.accepted);
        // An accepted offer has to carry a request as well, so a finished handshake alone is not
        // enough.
        if (connection.ready()) {
            ASSERT_TRUE(connection.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            EXPECT_EQ(connection.answer().value_or(RawAnswer{}).body, "ok");
        }
    }
}

TEST(RelayProgram, ReloadsItsCertificateOnHangupKeepingOpenConnections) {
    RelayProgram relay({}, true);
    ScriptedHost host(relay);
    std::string offer;
    auto controller = streamingController(relay, host, offer);
    ASSERT_TRUE(controller);
    // Opens a new connection at each call, because a server shows its certificate during the
    // handshake only. The connections already open would tell nothing about a reload.
    auto seenCertificate = [&] {
        RawConnection connection(relay.port(), TlsOffer{});
        return connection.ready() ? connection.peerCertificatePEM() : "<no handshake>";
    };
    EXPECT_EQ(seenCertificate(), relay.certificatePEM());

    const auto next = makeSelfSignedCertificate({"127.0.0.1"});
    // Written over the files the relay was started with, since a hangup makes it read the same
    // paths again. Both have to be complete before the signal is sent.
    std::ofstream(relay.certificatePath()) << next.certificatePEM;
    std::ofstream(relay.keyPath()) << next.keyPEM;
    ::kill(relay.process().pid(), SIGHUP);
    // The signal is handled at some later moment in the other process. Waiting for the log line
    // keeps the next handshake from meeting the old certificate.
    ASSERT_TRUE(relay.logShows("certificate reloaded: CN=remote-host test relay, valid until "))
        << relay.log();
    EXPECT_EQ(seenCertificate(), next.certificatePEM);
    // The pairing begun with the old certificate goes on, both ways.
    ASSERT_TRUE(host->sendBinary(videoPacket(100000, 1)));
    EXPECT_EQ(controller->receive().value_or(WebSocketMessage{}).data.size(), 100009u);
    controller->sendJSON({{"type", "frame-ack"}, {"seq", 1}});
    EXPECT_EQ(host->receiveJSON(), (json{{"type", "frame-ack"}, {"offer", offer}, {"seq", 1}}));
    // clientOptions() goes on naming the first certificate, because RelayProgram keeps the one it
    // made at the start. A client that verifies has to be given the new one by hand.
    ClientOptions trustingNext = relay.clientOptions();
    trustingNext.trustedCertificatePEM = next.certificatePEM;
    EXPECT_TRUE(httpRequest(relay.port(), "GET", "/healthz", trustingNext));

    // A pair that does not load changes nothing.
    const auto other = makeSelfSignedCertificate({"127.0.0.1"});
    struct Case {
        const char* what;
        std::string certificate;
        std::optional<std::string> key;  // nothing: no key file at all
        std::string reason;
    };
    const std::string certificateFile = relay.certificatePath().string();
    const std::string keyFile = relay.keyPath().string();
    // The four ways a pair can fail: an unreadable certificate, two sound files that do not belong
    // together, no key file and an empty key file. The reason must name the option and the path at
    // fault.
    const Case cases[] = {
        {"garbage", "not a certificate\n", next.keyPEM, "cannot use --cert " + certificateFile + ": "},
        {"mismatched", other.certificatePEM, next.keyPEM, "--key " + keyFile},
        {"missing key", next.certificatePEM, std::nullopt, "cannot use --key " + keyFile + ": "},
        {"empty key", next.certificatePEM, "", "cannot use --key " + keyFile + ": "},
    };
    std::size_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(relay.certificatePath()) << c.certificate;
        // Removed first, so that the case without a key finds no file left over from the round
        // before.
        std::filesystem::remove(relay.keyPath());
        if (c.key) std::ofstream(relay.keyPath()) << *c.key;
        ::kill(relay.process().pid(), SIGHUP);
        // The same line is in the log from earlier rounds, so the count is raised each time: the
        // first case waits for one occurrence and the fourth for four.
        ASSERT_TRUE(logReaches(relay, "certificate not reloaded, the current one stays: ", ++failures))
            << relay.log();
        const std::string log = relay.log();
        // The last occurrence belongs to this round. The text is then cut at the line break, so
        // the reason has to stand on that very line.
        const std::string line = log.substr(log.rfind("certificate not reloaded"));
        EXPECT_NE(line.substr(0, line.find('\n')).find(c.reason), std::string::npos) << line;
        EXPECT_EQ(seenCertificate(), next.certificatePEM);
    }
    // After four failed reloads the pairing that began under the first certificate still carries
    // packets.
    ASSERT_TRUE(host->sendBinary(videoPacket(1000, 2)));
    EXPECT_TRUE(controller->receive());
}

TEST(RelayProgram, TakesControllerWebSocketsOnlyFromItsOwnPageOrAllowedOrigins) {
    RelayProgram relay({"--allowed-origin", "https://relay.example.org"});
    // The port is part of an origin, and it is known only once the relay has started; the table is
    // therefore built after it.
    const std::string own = "127.0.0.1:" + std::to_string(relay.port());
    struct Case {
        const char* path;
        std::string host;
        std::string origin;  // empty: none
        int status;
    };
    // Status 101 accepts the upgrade. A scheme matches in either case, and port 443 equals no port
    // for https. The relay's own address is refused with https because this relay speaks http, and
    // the allowed name is refused with http for the same kind of reason. The row with another Host
    // shows that the Origin is compared with the Host header sent, not with the address connected
    // to.
    const Case cases[] = {
        {controllerPath, own, "", 101},  // no browser
        {controllerPath, own, "http://" + own, 101},
        {controllerPath, own, "HTTP://" + own, 101},
        {controllerPath, own, "https://relay.example.org", 101},
        {controllerPath, own, "https://relay.example.org:443", 101},
        {controllerPath, own, "https://evil.example", 403},
        {controllerPath, own, "https://" + own, 403},
        {controllerPath, own, "http://127.0.0.1:1", 403},
        {controllerPath, own, "http://relay.example.org", 403},
        {controllerPath, own, "null", 403},
        {controllerPath, "127.0.0.1:1", "http://" + own, 403},
        {hostPath, own, "https://evil.example", 101},  // hosts are no browser pages
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " Host " + c.host + " Origin " + c.origin);
        RawConnection connection(relay.port());
        ASSERT_TRUE(connection.write(upgradeRequest(c.path, c.host, c.origin)));
        const auto answer = connection.answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(answer->body, "origin not allowed\n");
            EXPECT_TRUE(connection.ended()) << "a refused upgrade closes its connection";
        }
    }
    // Six rows expect 403: the foreign name, the own address with https, another port, the allowed
    // name with http, "null" and the differing Host.
    EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"origin\"}"), 6);
    EXPECT_TRUE(
        relay.logShows("controller WebSocket from 127.0.0.1 refused (origin): https://evil.example is "
                       "neither this relay's page (Host " +
                       own + ") nor an --allowed-origin"))
        << relay.log();

    // Over TLS the page's origin is https.
    RelayProgram secure({}, true);
    const std::string secureHost = "127.0.0.1:" + std::to_string(secure.port());
    // The reverse of the plain relay: the same address is now its own page with https and a
    // foreign origin with http.
    for (const auto& [origin, status] :
         {std::pair{"https://" + secureHost, 101}, {"http://" + secureHost, 403}}) {
        RawConnection connection(secure.port(), TlsOffer{});
        ASSERT_TRUE(connection.write(upgradeRequest(controllerPath, secureHost, origin)));
        EXPECT_EQ(connection.answer().value_or(RawAnswer{}).status, status) << origin;
    }
}

TEST(RelayProgram, ClosesAnHttpConnectionAfterItsHundredthRequest) {
    RelayProgram relay;
    RawConnection connection(relay.port());
    // All requests use one connection, each sent after the previous answer has been read. A
    // missing Connection header counts as empty, so requests 1 to 99 must not announce anything
    // and number 100 must announce the close.
    for (unsigned request = 1; request <= 100; ++request) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(connection.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto answer = connection.answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "ok");
        EXPECT_EQ(answer->headers.contains("connection") ? answer->headers.at("connection") : "",
                  request == 100 ? "close" : "");
    }
    // The result is ignored, because a write can still succeed locally after the relay has closed
    // its side. What counts is that no answer comes.
    connection.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(connection.ended());
}

TEST(RelayProgram, ServesMetricsOnlyToItsNetworks) {
    struct Case {
        std::vector<std::string> args;
        const char* from;
        int status;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", 200},
        {{}, "127.0.0.2", 200},
        {{"--metrics-from", "10.0.0.0/8"}, "127.0.0.1", 403},
        {{"--metrics-from", "10.0.0.0/8", "--metrics-from", "127.0.0.2"}, "127.0.0.2", 200},
        {{"--metrics-from", "10.0.0.0/8", "--metrics-from", "127.0.0.2"}, "127.0.0.1", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " from " + c.from);
        RelayProgram relay(c.args);
        ClientOptions options;
        // Binds the client to this loopback address, which lets one machine stand for different
        // sources.
        options.localAddress = c.from;
        const auto metrics = httpRequest(relay.port(), "GET", "/metrics", options);
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metrics->status, c.status);
        // The refusal concerns /metrics alone: the same address still gets /healthz.
        if (c.status == 403) {
            EXPECT_EQ(metrics->body, "metrics are not served to this address\n");
            EXPECT_EQ(httpRequest(relay.port(), "GET", "/healthz", options).value_or(HttpAnswer{}).status,
                      200);
        }
    }
}

TEST(RelayProgram, LogsOutsideTextEscaped) {
    RelayProgram relay;
    const std::string own = "127.0.0.1:" + std::to_string(relay.port());
    {
        // Bytes past ASCII may stand in a path: C1 controls and line separators among them.
        RawConnection connection(relay.port());
        // The literal is split after \x85 because a hexadecimal escape takes in every hex digit
        // that follows, and the "f" of "forged" is one.
        ASSERT_TRUE(
            connection.write("GET /a\xc2\x85"
                             "forged\xe2\x80\xa8line\x9b[2J\xff HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(connection.answer().value_or(RawAnswer{}).status, 404);
    }
    {
        RawConnection connection(relay.port());
        // Split before "31m" for the same reason: the 3 would become part of the escape. The tab
        // and the other bytes stand inside the header value.
        ASSERT_TRUE(connection.write(upgradeRequest(controllerPath, own,
                                                    "https://evil.example\t\xc2\x9b"
                                                    "31m\xfe")));
        EXPECT_EQ(connection.answer().value_or(RawAnswer{}).status, 403);
    }
    {
        // A raw line break ends the request line: the request is malformed and no line is forged.
        RawConnection connection(relay.port());
        ASSERT_TRUE(connection.write("GET /x\nforged line HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(connection.ended());
    }
    EXPECT_TRUE(
        relay.logShows("http from 127.0.0.1: GET /a\\xc2\\x85forged\\xe2\\x80\\xa8line\\x9b[2J\\xff 404"))
        << relay.log();
    EXPECT_TRUE(relay.logShows("refused (origin): https://evil.example\\x09\\xc2\\x9b31m\\xfe is neither"))
        << relay.log();
    EXPECT_TRUE(relay.logShows("connection from 127.0.0.1 ended before a request: ")) << relay.log();
    const std::string log = relay.log();
    // Once the three lines above have arrived, the whole log may hold nothing but line breaks and
    // printable ASCII from 0x20 to 0x7e. This covers the lines about the malformed request too,
    // whose wording the test does not fix.
    EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](char c) {
        return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << log;
    EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;

    // A hangup without TLS reloads nothing and ends nothing.
    ::kill(relay.process().pid(), SIGHUP);
    // SIGHUP is signal 1. Its default action would end the process, so the answered request below
    // shows that the relay handles it even with nothing to reload.
    EXPECT_TRUE(relay.logShows("signal 1: no --cert and --key to reload")) << relay.log();
    EXPECT_TRUE(httpRequest(relay.port(), "GET", "/healthz"));
}

// Asks for /healthz until the relay answers; a refused connection costs no allowance.
bool admittedWithin(const RelayProgram& relay, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!httpRequest(relay.port(), "GET", "/healthz")) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(RelayProgram, LimitsConnectionsPerSource) {
    // The two limits are told apart by the order of events. The first two connections use two of
    // the three allowed in a minute; the third attempt fails because two are open, and costs
    // nothing. After one has closed, the health request uses the third. With the other closed as
    // well, a further refusal can only come from the rate.
    RelayProgram relay({"--connections-per-minute", "3", "--connections-per-source", "2"});
    auto first = WebSocketClient::connect(relay.port(), controllerPath);
    auto second = WebSocketClient::connect(relay.port(), controllerPath);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(WebSocketClient::connect(relay.port(), controllerPath)) << "two open at most";
    ClientOptions elsewhere;
    elsewhere.localAddress = "127.0.0.2";
    EXPECT_TRUE(httpRequest(relay.port(), "GET", "/healthz", elsewhere)) << "another source";
    first->close();
    // The relay counts the connection closed once its side has ended too.
    EXPECT_TRUE(admittedWithin(relay, 5s));
    second->close();
    EXPECT_FALSE(httpRequest(relay.port(), "GET", "/healthz")) << "three a minute at most";
    const std::string log = relay.log();
    EXPECT_NE(log.find("connection from 127.0.0.1: refused (connection-limit)"), std::string::npos) << log;
    EXPECT_NE(log.find("connection from 127.0.0.1: refused (connection-rate)"), std::string::npos) << log;
}

// Writes `bytes` to the relay from `localAddress` and returns everything it answers until it
// closes the connection (at most 5 s), having sent nothing more.
std::string rawExchange(const RelayProgram& relay, const std::string& bytes,
                        const std::string& localAddress) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "<no socket>";
    // Only the address is set. The port stays 0, so bind picks a free one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(relay.port());
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    // Each step runs only if the one before succeeded, and a failure ends in an empty answer.
    // After sending, the writing side is shut down: the relay sees the end of the input while its
    // answer can still be read. The case with an unfinished PROXY line depends on this.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        ::shutdown(fd, SHUT_WR);
        char chunk[4096];
        ssize_t got = 0;
        // Ends at 0, when the relay has closed, or at an error or timeout; what came until then is
        // returned.
        while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            answer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

// Asks the relay to close after the answer, so that rawExchange, which reads until the end,
// returns at once and not after its timeout.
const std::string healthRequest = "GET /healthz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";

TEST(RelayProgram, TakesTheClientFromTrustedProxyHeadersOnly) {
    RelayProgram relay({"--trusted-proxy", "127.0.0.1", "--connections-per-source", "1"});
    const auto fromProxy = [&](std::vector<std::pair<std::string, std::string>> headers,
                               const std::string& localAddress = "127.0.0.1") {
        ClientOptions options;
        options.localAddress = localAddress;
        options.headers = std::move(headers);
        return options;
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string localAddress;
        std::string logged;
    } cases[] = {
        {{{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}},
         "127.0.0.1",
         "http from 203.0.113.9 via 127.0.0.1: GET"},
        {{{"Forwarded", "for=\"[2001:db8::7]:4711\""}, {"X-Forwarded-For", "203.0.113.9"}},
         "127.0.0.1",
         "http from 2001:db8::/56 via 127.0.0.1: GET"},
        {{}, "127.0.0.1", "http from 127.0.0.1: GET"},
        {{{"X-Forwarded-For", "203.0.113.77"}}, "127.0.0.2", "http from 127.0.0.2: GET"},
        {{{"X-Forwarded-For", "\xff<red>"}},
         "127.0.0.1",
         "request from trusted proxy 127.0.0.1: X-Forwarded-For holds the malformed entry "
         "\"\\xff<red>\": counted as the proxy's own"},
    };
    for (const auto& c : cases) {
        const auto answer =
            httpRequest(relay.port(), "GET", "/healthz", fromProxy(c.headers, c.localAddress));
        ASSERT_TRUE(answer) << c.logged;
        EXPECT_EQ(answer->status, 200) << c.logged;
        EXPECT_TRUE(relay.logShows(c.logged)) << relay.log();
    }

    // One WebSocket per client: the proxy's connections are limited by the client each carries.
    auto first = WebSocketClient::connect(relay.port(), controllerPath,
                                          fromProxy({{"X-Forwarded-For", "203.0.113.9"}}));
    auto second = WebSocketClient::connect(relay.port(), controllerPath,
                                           fromProxy({{"X-Forwarded-For", "203.0.113.10"}}));
    ASSERT_TRUE(first && second);
    // The client of the first WebSocket again, and so over its limit of one. The second connection
    // above came from the same proxy and was accepted, since it carried another client.
    EXPECT_FALSE(WebSocketClient::connect(relay.port(), controllerPath,
                                          fromProxy({{"X-Forwarded-For", "203.0.113.9"}})));
    auto refused =
        httpRequest(relay.port(), "GET", "/healthz", fromProxy({{"X-Forwarded-For", "203.0.113.10"}}));
    ASSERT_TRUE(refused);
    // The client's address becomes known only with the request, so this refusal is an HTTP answer.
    // Compare the limit on direct connections, where the test above gets no answer at all.
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->headers["retry-after"], "1");
    EXPECT_TRUE(relay.logShows("connection from 203.0.113.9 via 127.0.0.1: refused (connection-limit)"))
        << relay.log();
    EXPECT_TRUE(relay.logShows("controller 1 from 203.0.113.9 via 127.0.0.1: connected")) << relay.log();
}

TEST(RelayProgram, ReadsThePROXYHeaderOfTrustedProxies) {
    RelayProgram relay({"--trusted-proxy", "127.0.0.1", "--proxy-protocol"});
    // The lengths are given explicitly because these literals contain zero bytes; built from the
    // bare literal, the string would end at the first one.
    const std::string v2Inet6 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16) +
                                std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16) +
                                std::string(15, '\0') + "\x01" + "\x12\x34\x1e\x6c";
    // The relay takes this header as valid but without a client, so the request is logged under
    // the proxy's own address.
    const std::string v2Local = std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    struct Case {
        std::string bytes;
        std::string localAddress;
        bool answered;
        std::string logged;
    } cases[] = {
        {"PROXY TCP4 203.0.113.9 127.0.0.1 51000 443\r\n" + healthRequest, "127.0.0.1", true,
         "http from 203.0.113.9 via 127.0.0.1: GET /healthz 200"},
        {v2Inet6 + healthRequest, "127.0.0.1", true,
         "http from 2001:db8::/56 via 127.0.0.1: GET /healthz 200"},
        {v2Local + healthRequest, "127.0.0.1", true, "http from 127.0.0.1: GET /healthz 200"},
        {healthRequest, "127.0.0.1", false,
         "connection from trusted proxy 127.0.0.1 dropped: no PROXY header"},
        {"PROXY TCP\x1b[31m 203.0.113.9 127.0.0.1 1 2\r\n" + healthRequest, "127.0.0.1", false,
         "connection from trusted proxy 127.0.0.1 dropped: a PROXY v1 line with the unknown protocol "
         "TCP\\x1b[31m"},
        {"PROXY TCP4 203.0.113.9 127.0.0.1 51000 443", "127.0.0.1", false,
         "connection from trusted proxy 127.0.0.1 dropped: no PROXY header: End of file"},
        // Anyone else sends no header and is read as it is.
        {healthRequest, "127.0.0.2", true, "http from 127.0.0.2: GET /healthz 200"},
    };
    for (const auto& c : cases) {
        const std::string answer = rawExchange(relay, c.bytes, c.localAddress);
        // rfind with position 0 tests only the start of the string, so the comparison is true for
        // an answer that begins with this status line. An empty answer gives false, as the dropped
        // connections expect.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.answered) << c.logged << "\n" << answer;
        EXPECT_TRUE(relay.logShows(c.logged)) << relay.log();
    }

    // With TLS too, only a trusted proxy must begin with the header.
    RelayProgram secure({"--trusted-proxy", "127.0.0.2", "--proxy-protocol"}, true);
    ClientOptions direct = secure.clientOptions();
    EXPECT_TRUE(httpRequest(secure.port(), "GET", "/healthz", direct)) << "not from a trusted proxy";
    direct.localAddress = "127.0.0.2";
    EXPECT_FALSE(httpRequest(secure.port(), "GET", "/healthz", direct))
        << "a trusted proxy without the header";
    EXPECT_TRUE(secure.logShows("connection from trusted proxy 127.0.0.2 dropped: no PROXY header"))
        << secure.log();
}

TEST(RelayProgram, EndsOnSignalClosingEveryWebSocketAsGoingAway) {
    RelayProgram relay;
    ScriptedHost host(relay);
    ::kill(relay.process().pid(), SIGTERM);
    // Close code 1001 means "going away". The host is told before the process ends, and the
    // process then exits with status 0, as after a planned stop and not as if killed by the
    // signal.
    EXPECT_EQ(host->serverCloseCode(), 1001);
    EXPECT_EQ(relay.process().wait(10), 0);
}

TEST(RelayProgram, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // the start of it
    };
    TempDir dir;
    const std::string missing = (dir.path() / "missing.pem").string();
    // Status 2 marks a command line the relay will not run with. Plain http is refused on an
    // address beyond the loopback, which is why the tests above can do without TLS on 127.0.0.1.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: remote-relay --listen ADDRESS:PORT"},
        {{"--listen", "0.0.0.0:0"}, 2, "remote-relay: refusing plain http and ws on 0.0.0.0"},
        {{"--listen", "127.0.0.1:0", "--bogus"}, 2, "remote-relay: unknown argument --bogus (see --help)\n"},
        {{"--listen", "127.0.0.1:0", "--cert", missing, "--key", missing},
         2,
         "remote-relay: cannot use --cert"},
    };
    for (const auto& c : cases) {
        std::string command = "exec '" RH_RELAY_BINARY "'";
        for (const auto& arg : c.args) command += " '" + arg + "'";
        ChildProcess::Options options;
        options.captureStdout = true;
        // Standard error is joined to standard output, since only the latter is captured and the
        // messages may come on either.
        ChildProcess child({"sh", "-c", command + " 2>&1"}, options);
        std::string output;
        while (auto line = child.readLine(10)) output += *line + "\n";
        // Called after the output has been read to its end, so the child cannot be stuck on a full
        // pipe while it is being waited for.
        EXPECT_EQ(child.wait(10), c.status) << output;
        EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
        if (c.status == 2) {
            // readLine gives lines without their break and the loop puts one back for each, so the
            // count is the number of lines: an error is a single line, not followed by the usage
            // text.
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        }
    }
}

// The resident memory of a process, in KiB, from /proc.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmRSS:     5120 kB". After the 6 characters of the label stol skips
        // the blanks and stops before the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // Reached when the process is gone or has no such line; the caller checks for a positive
    // number before it compares.
    return -1;
}

// A host that floods its controller with text: other messages are dropped at the relay, and the
// ninth video-config of the pairing ends it. 8 MiB of flood leave the relay's memory within
// 32 MiB of what it held before (with the address sanitizer's quarantine of freed memory off,
// which would otherwise hold on to every message read).
TEST(RelayProgram, AHostFloodingTextsLosesItsPairingAndTheRelayItsMemoryNot) {
    // The relay started here runs without the sanitizer's quarantine, which would hold freed
    // messages; the setting is given back once the relay has started.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Copied into a string, because the pointer from getenv may become invalid with the setenv
    // that follows.
    const std::optional<std::string> previous = sanitizer ? std::optional<std::string>(sanitizer) : std::nullopt;
    ::setenv("ASAN_OPTIONS", ((previous ? *previous + ":" : "") + "quarantine_size_mb=0").c_str(), 1);
    // The child inherits the environment at this moment, so the setting has to be in place before
    // and can be taken back right after. The test program itself read its own options when it
    // started.
    RelayProgram relay;
    if (previous)
        ::setenv("ASAN_OPTIONS", previous->c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "a controller that reads nothing" : "a controller that reads slowly");
        ScriptedHost host(relay);
        std::string offer;
        auto controller = streamingController(relay, host, offer, smallReceiveBuffer());
        ASSERT_TRUE(controller);
        if (stalled) controller->stopReading();
        // Taken once the pairing runs, so what the connections themselves need is not counted as
        // growth.
        const long before = residentKiB(relay.process().pid());
        ASSERT_GT(before, 0);

        const std::string padding(3900, 'p');
        // None of these may reach the controller in a running stream: the first three do not
        // belong to this stage, and the last names an offer that is not this pairing's.
        const json others[] = {
            {{"type", "challenge"}, {"offer", offer}, {"salt", padding}, {"iterations", 600000}},
            {{"type", "awaiting-consent"}, {"offer", offer}, {"pad", padding}},
            {{"type", "progress"}, {"offer", offer}, {"pad", padding}},
            {{"type", "video-config"}, {"offer", std::string(32, '0')}, {"pad", padding}},
        };
        // 2000 messages with 3900 bytes of padding each make about 7.8 MB, 500 of each kind. If
        // the relay queued them for a controller that does not read, its memory would grow by
        // about that much.
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(host->sendJSON(others[i % 4]));
        const json config{{"type", "video-config"}, {"offer", offer}, {"codec", "avc1.42C01F"}, {"pad", padding}};
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(host->sendJSON(config));
        if (!stalled) {
            for (int i = 0; i < 8; ++i) {
                // The controller's next eight messages are exactly the eight configurations, which
                // shows that none of the 2000 before them was passed on.
                EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "video-config") << i;
                std::this_thread::sleep_for(20ms);  // a slow reader
            }
        }
        // The ninth configuration is one too many. The host gets the protocol error and loses its
        // connection; the controller, where it reads, is told that the pairing has ended.
        host->sendJSON(config);
        EXPECT_EQ(host->receiveJSON(), (json{{"type", "error"}, {"code", "protocol"}, {"retry", false}}));
        EXPECT_EQ(host->serverCloseCode(), 1008);
        // In the stalled round the controller has stopped reading, so there is nothing to receive
        // on its side.
        if (!stalled) {
            EXPECT_EQ(controller->receiveJSON(), relayError("ended"));
        }
        EXPECT_TRUE(relay.logShows("more than 8 video-config in one pairing"));

        const long after = residentKiB(relay.process().pid());
        EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";
    }
    // Checked after both rounds, when their hosts and controllers are gone: nothing of them may
    // remain in the counts.
    EXPECT_EQ(metric(relay, "remote_relay_pairings{state=\"streaming\"}"), 0);
    EXPECT_EQ(metric(relay, "remote_relay_hosts"), 0);
}

// A controller that is challenged and sends no proof frees the device after --proof-timeout, and
// each time counts as a failed proof: the fifth locks its source out of the device.
TEST(RelayProgram, AControllerWithoutProofFreesTheDeviceAndIsCountedAsFailing) {
    RelayProgram relay({"--proof-timeout", "1"});
    ScriptedHost host(relay);
    // Five rounds from one source, each on a new controller connection but with the same host,
    // which has to be free again for the next offer to arrive.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto controller = controllerSocket(relay);
        ASSERT_TRUE(controller);
        controller->sendJSON(connectMessage(host.deviceId, randomNonce()));
        const auto offer = host->receiveJSON().value_or(nullptr);
        ASSERT_EQ(offer["type"], "offer");
        host->sendJSON({{"type", "challenge"}, {"offer", offer["offer"]}, {"salt", randomHex(16)}, {"iterations", 600000}});
        EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "challenge");
        // The wait is longer than the proof timeout given above, so the error has time to come by
        // itself; the controller sends nothing after the challenge.
        EXPECT_EQ(controller->receiveJSON(5s), relayError("protocol"));
        EXPECT_EQ(controller->serverCloseCode(), 1008);
        // Read in each round, since otherwise the next round would find this message where it
        // expects the offer.
        EXPECT_EQ(host->receiveJSON(), (json{{"type", "viewer-left"}, {"offer", offer["offer"]}}));
    }
    auto locked = controllerSocket(relay);
    ASSERT_TRUE(locked);
    // The sixth attempt is well formed and the device is free, so only the five failures before it
    // can be the cause of the refusal.
    locked->sendJSON(connectMessage(host.deviceId, randomNonce()));
    EXPECT_EQ(locked->receiveJSON().value_or(nullptr)["code"], "rate-limited");
    EXPECT_NE(relay.log().find("ended, no proof in time"), std::string::npos) << relay.log();
}

// Hosts per source, and the controller's words in the log: escaped, one line.
TEST(RelayProgram, LimitsHostsPerSourceAndEscapesWhatPeersSayInTheLog) {
    RelayProgram relay({"--hosts-per-source", "2"});
    ScriptedHost first(relay);
    ScriptedHost second(relay);
    auto third = WebSocketClient::connect(relay.port(), hostPath, relay.clientOptions());
    ASSERT_TRUE(third);
    // A key of its own, so the refusal cannot come from a duplicate registration. The message is
    // the same as for one, and the metric below, with its own code, tells the two causes apart.
    third->sendJSON(hello(randomHex(32)));
    EXPECT_EQ(third->receiveJSON(), (json{{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}));
    ClientOptions elsewhere;
    elsewhere.localAddress = "127.0.0.2";
    // The constructor throws unless the relay confirms the host, so not throwing means it was
    // registered. The temporary is destroyed at once and its connection goes with it.
    EXPECT_NO_THROW(ScriptedHost(relay, elsewhere)) << "another source has its own share";
    EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"hosts-per-source\"}"), 1);

    auto controller = controllerSocket(relay);
    ASSERT_TRUE(controller);
    controller->sendJSON(connectMessage(first.deviceId, randomNonce()));
    const auto offer = first->receiveJSON().value_or(nullptr);
    first->sendJSON({{"type", "challenge"}, {"offer", offer["offer"]}, {"salt", randomHex(16)}, {"iterations", 600000}});
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "challenge");
    // The type holds a line break followed by text shaped like one of the relay's own lines.
    // Written unescaped, it would look like the registration of a host that does not exist.
    controller->sendJSON({{"type", "input\nhost 99 from 127.0.0.1 (device 1234567890): registered"}});
    EXPECT_EQ(controller->receiveJSON(), relayError("protocol"));
    ASSERT_TRUE(relay.logShows("unexpected"));
    const std::string log = relay.log();
    // In the raw string \x0a is four ordinary characters, which is how the escaped line break
    // appears in the log. The real line break that ends the entry is added as a normal literal,
    // since a raw one would not turn \n into it.
    EXPECT_NE(log.find(R"(: refused (protocol): unexpected "input\x0ahost 99 from 127.0.0.1 (device 1234567890): registered")"
                       "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\nhost 99"), std::string::npos) << log;
}

// A device ID stays with the key it was pinned to across restarts, until --forget-device.
TEST(RelayProgram, DevicePinsOutliveRestartsUntilForgotten) {
    TempDir state;
    const std::string key = randomHex(32);
    const std::string device = SecurityTools::deviceID(key);
    // Another key holding this ID, as the relay writes it (one with the same ID is only found by grinding).
    {
        std::ofstream pins(state.path() / "device-pins");
        // The file is prepared before a relay runs, so the first start already finds the ID held
        // by a key other than the one the test registers with.
        pins << "pin " << device << " " << std::string(64, 'f') << " 2026-03-14\n";
    }
    // 36600 days are about a hundred years, so the pin with its fixed day stays in force whenever
    // the test is run.
    const std::vector<std::string> args{"--state-dir", state.path().string(), "--pin-days", "36600"};
    // Returns the relay's answer, or a value that equals no expected answer when the connection or
    // the reply is missing, so a failed comparison shows what happened.
    auto registers = [&](RelayProgram& relay) {
        auto socket = WebSocketClient::connect(relay.port(), hostPath, relay.clientOptions());
        if (!socket) return json("no connection");
        socket->sendJSON(hello(key));
        return socket->receiveJSON().value_or(nullptr);
    };
    // Runs the program a second time, just to release the pin, and returns its exit status;
    // `output` is replaced by what it printed.
    auto forget = [&](std::string& output) {
        ChildProcess::Options options;
        options.captureStdout = true;
        ChildProcess child({"sh", "-c", "exec '" RH_RELAY_BINARY "' --forget-device " + device + " --state-dir '" +
                                            state.path().string() + "' 2>&1"},
                           options);
        output.clear();
        while (auto line = child.readLine(10)) output += *line + "\n";
        return child.wait(10);
    };
    std::string output;
    // Both runs share the state directory and each relay ends with its round. The refusal in the
    // second run shows that a restart does not lift the pin.
    for (int run = 0; run < 2; ++run) {
        RelayProgram relay(args);
        EXPECT_EQ(registers(relay), (json{{"type", "error"}, {"code", "device-claimed"}, {"retry", false}})) << run;
        EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"device-claimed\"}"), 1);
        EXPECT_NE(relay.log().find("refused (device-claimed): device " + device + " is pinned to another key"),
                  std::string::npos)
            << relay.log();
        if (run == 1) {
            // Here a relay is still running on the directory, so the release has to fail and leave
            // the pin alone. After the loop no relay holds it and the same call succeeds.
            EXPECT_EQ(forget(output), 1) << output;
            EXPECT_NE(output.find("is in use by another remote-relay"), std::string::npos) << output;
        }
    }
    EXPECT_EQ(forget(output), 0) << output;
    EXPECT_NE(output.find("\ndevice " + device + " released: the next key to register it holds it\n"),
              std::string::npos)
        << output;
    // There is no pin left to release, which is reported as a failure and not passed over.
    EXPECT_EQ(forget(output), 1) << "released already: " << output;
    // The first run registers the key under the released ID. The second shows that the same key is
    // still accepted after a restart.
    for (int run = 0; run < 2; ++run) {
        RelayProgram relay(args);
        EXPECT_EQ(registers(relay), (json{{"type", "ready"}, {"deviceId", device}})) << run;
    }
    std::ifstream in(state.path() / "device-pins");
    std::stringstream text;
    text << in.rdbuf();
    // The accepted registration has written a pin for this device again, so the release did not
    // switch pinning off.
    EXPECT_NE(text.str().find("pin " + device + " "), std::string::npos) << text.str();

    // A state directory that cannot be written is a startup error.
    std::ofstream(state.path() / "file") << "x";
    ChildProcess::Options options;
    options.captureStdout = true;
    ChildProcess bad({"sh", "-c", "exec '" RH_RELAY_BINARY "' --listen 127.0.0.1:0 --state-dir '" +
                                      (state.path() / "file" / "sub").string() + "' 2>&1"},
                     options);
    EXPECT_EQ(bad.readLine(10).value_or(""), "remote-relay: cannot create the state directory " +
                                                 (state.path() / "file" / "sub").string() + ": Not a directory");
    // Status 1 is a failure while starting, unlike the status 2 that CommandLine expects for
    // arguments the relay rejects.
    EXPECT_EQ(bad.wait(10), 1);
}

}  // namespace
}  // namespace rh::test
