// The remote-relay program on the loopback with scripted hosts and controllers: HTTP, every
// refusal on the wire, a pairing end to end, connections that go away mid-stream, oversized
// messages, a slow reader, TLS, the connection limits and the command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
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

constexpr const char* hostPath = "/browser/v2/socket";
constexpr const char* controllerPath = "/browser/v2/controller";

json hello(const std::string& key) {
    return {{"role", "agent-v2"},  {"key", key},       {"name", "Studio"},
            {"passwordSet", true}, {"frameAck", true}, {"videoCodecs", {"h264-avcc"}}};
}


// A scripted host registered with its own random key.
struct ScriptedHost {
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

    std::string key;
    std::string deviceId;
    std::unique_ptr<WebSocketClient> socket;
};

std::unique_ptr<WebSocketClient> controllerSocket(const RelayProgram& relay, ClientOptions options = {}) {
    options.tls = relay.clientOptions().tls;
    options.trustedCertificatePEM = relay.clientOptions().trustedCertificatePEM;
    return WebSocketClient::connect(relay.port(), controllerPath, options);
}

// Pairs a new controller with `host` up to "accepted" on both sides; answers the offer.
std::unique_ptr<WebSocketClient> streamingController(const RelayProgram& relay, ScriptedHost& host,
                                                     std::string& offer, ClientOptions options = {}) {
    auto controller = controllerSocket(relay, options);
    EXPECT_TRUE(controller);
    if (!controller) return nullptr;
    controller->sendJSON(connectMessage(host.deviceId, randomNonce()));
    const auto offerMessage = host->receiveJSON();
    EXPECT_TRUE(offerMessage && (*offerMessage)["type"] == "offer");
    if (!offerMessage) return nullptr;
    offer = (*offerMessage)["offer"];
    host->sendJSON(
        {{"type", "challenge"}, {"offer", offer}, {"salt", randomHex(16)}, {"iterations", 600000}});
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "challenge");
    controller->sendJSON({{"type", "authenticate"}, {"proof", randomHex(32)}});
    EXPECT_EQ(host->receiveJSON().value_or(nullptr)["type"], "authenticate");
    host->sendJSON({{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", true}});
    EXPECT_EQ(host->receiveJSON().value_or(nullptr)["type"], "accepted");
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "consent");
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "accepted");
    return controller;
}

std::string videoPacket(std::size_t payload, std::uint64_t sequence) {
    std::string packet(9 + payload, 'v');
    for (int i = 0; i < 8; ++i)
        packet[static_cast<std::size_t>(i)] = static_cast<char>(sequence >> (56 - 8 * i));
    packet[8] = 1;
    return packet;
}

// The value of one sample line of the metrics text, or -1.
long long metric(const RelayProgram& relay, const std::string& name) {
    const auto answer = httpRequest(relay.port(), "GET", "/metrics", relay.clientOptions());
    if (!answer) return -1;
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
        auto answer = httpRequest(relay.port(), c.method, c.target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(answer->headers["content-type"], c.type);
        EXPECT_EQ(answer->headers["x-content-type-options"], "nosniff");
    }
    EXPECT_EQ(httpRequest(relay.port(), "HEAD", "/")->headers["content-length"], "41");
    auto metrics = httpRequest(relay.port(), "GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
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

TEST(RelayProgram, RefusesOnTheWireAndRelaysAPairing) {
    RelayProgram relay;
    ScriptedHost host(relay);

    // Refusals, each closing the connection.
    auto duplicate = WebSocketClient::connect(relay.port(), hostPath);
    ASSERT_TRUE(duplicate);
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
    const json connect = connectMessage(host.deviceId, randomNonce());
    controller->sendJSON(connect);
    const auto offer = host->receiveJSON();
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["nonce"], connect["nonce"]);
    const std::string offerId = (*offer)["offer"];
    EXPECT_TRUE(SecurityTools::bytes(offerId, 16));

    auto busy = controllerSocket(relay);
    ASSERT_TRUE(busy);
    busy->sendJSON(connectMessage(host.deviceId, randomNonce()));
    EXPECT_EQ(busy->receiveJSON(), relayError("busy"));

    const std::string salt = randomHex(16);
    host->sendJSON({{"type", "challenge"}, {"offer", offerId}, {"salt", salt}, {"iterations", 600000}});
    EXPECT_EQ(controller->receiveJSON(),
              (json{{"type", "challenge"}, {"salt", salt}, {"iterations", 600000}}));
    const std::string proof = randomHex(32);
    controller->sendJSON({{"type", "authenticate"}, {"proof", proof}});
    EXPECT_EQ(
        host->receiveJSON(),
        (json{{"type", "authenticate"}, {"offer", offerId}, {"nonce", connect["nonce"]}, {"proof", proof}}));
    host->sendJSON({{"type", "consent"}, {"offer", offerId}, {"allow", true}, {"control", true}});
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
    EXPECT_TRUE(received->data == packet);
    controller->sendJSON({{"type", "frame-ack"}, {"seq", 1}});
    EXPECT_EQ(host->receiveJSON(), (json{{"type", "frame-ack"}, {"offer", offerId}, {"seq", 1}}));
    controller->sendJSON({{"type", "input"}, {"kind", "key"}, {"key", "KeyA"}, {"modifiers", json::array()}});
    EXPECT_EQ(host->receiveJSON().value_or(nullptr)["offer"], offerId);
    EXPECT_EQ(metric(relay, "remote_relay_pairings{state=\"streaming\"}"), 1);
    EXPECT_GT(metric(relay, "remote_relay_relayed_bytes_total{direction=\"host_to_controller\"}"), 200000);

    // The host goes away mid-stream: the controller is told and closed.
    host->drop();
    EXPECT_EQ(controller->receiveJSON(), relayError("device-unavailable"));
    EXPECT_EQ(controller->serverCloseCode(), 1000);
    EXPECT_EQ(metric(relay, "remote_relay_hosts"), 0);
    EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"busy\"}"), 1);
    EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"protocol\"}"), 2);

    const std::string log = relay.log();
    for (const auto& secret : {host.key, std::string(connect["nonce"]), proof, salt}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

TEST(RelayProgram, AControllerThatGoesAwayMidStreamFreesTheHost) {
    RelayProgram relay;
    ScriptedHost host(relay);
    for (const bool cleanly : {true, false}) {
        std::string offer;
        auto controller = streamingController(relay, host, offer);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(host->sendBinary(videoPacket(1000, 1)));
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
        ScriptedHost host(relay);
        std::string offer;
        auto controller = streamingController(relay, host, offer);
        ASSERT_TRUE(controller);
        controller->sendText(
            json{{"type", "input"}, {"kind", "text"}, {"text", std::string(4080, 'k')}}.dump());
        EXPECT_EQ(controller->serverCloseCode(), 1009);
        EXPECT_EQ(host->receiveJSON(), (json{{"type", "viewer-left"}, {"offer", offer}}));
    }
    ScriptedHost host(relay);
    std::string offer;
    auto controller = streamingController(relay, host, offer);
    ASSERT_TRUE(controller);
    host->sendBinary(videoPacket(512 * 1024, 1));
    EXPECT_TRUE(controller->receive()) << "512 KiB behind the header is the largest packet";
    host->sendBinary(videoPacket(512 * 1024 + 1, 2));
    // The close frame (1009) may be lost to the reset of a socket closed with the rest unread.
    EXPECT_TRUE(host->waitForEnd());
    EXPECT_EQ(controller->receiveJSON(), relayError("device-unavailable"));
}

TEST(RelayProgram, ASlowReaderLosesItsPairing) {
    RelayProgram relay({"--controller-queue", "262144"});
    ScriptedHost host(relay);
    std::string offer;
    ClientOptions slow;
    slow.receiveBuffer = 4096;
    auto controller = streamingController(relay, host, offer, slow);
    ASSERT_TRUE(controller);
    controller->stopReading();
    std::optional<WebSocketMessage> answer;
    for (std::uint64_t sequence = 1; sequence <= 100 && !answer; ++sequence) {
        ASSERT_TRUE(host->sendBinary(videoPacket(512 * 1024, sequence)));
        answer = host->receive(0ms);
    }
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
    EXPECT_FALSE(httpRequest(relay.port(), "GET", "/healthz")) << "no plain HTTP on a TLS port";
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
    EXPECT_EQ(packet->data.size(), 300009u);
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

TEST(RelayProgram, EndsOnSignalClosingEveryWebSocketAsGoingAway) {
    RelayProgram relay;
    ScriptedHost host(relay);
    ::kill(relay.process().pid(), SIGTERM);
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
        ChildProcess child({"sh", "-c", command + " 2>&1"}, options);
        std::string output;
        while (auto line = child.readLine(10)) output += *line + "\n";
        EXPECT_EQ(child.wait(10), c.status) << output;
        EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
        if (c.status == 2) {
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        }
    }
}

// The resident memory of a process, in KiB, from /proc.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A host that floods its controller with text: other messages are dropped at the relay, and the
// ninth video-config of the pairing ends it. 8 MiB of flood leave the relay's memory within
// 32 MiB of what it held before (with the address sanitizer's quarantine of freed memory off,
// which would otherwise hold on to every message read).
TEST(RelayProgram, AHostFloodingTextsLosesItsPairingAndTheRelayItsMemoryNot) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", ((sanitizer ? std::string(sanitizer) + ":" : "") + "quarantine_size_mb=0").c_str(), 1);
    RelayProgram relay;
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "a controller that reads nothing" : "a controller that reads slowly");
        ScriptedHost host(relay);
        std::string offer;
        ClientOptions slow;
        slow.receiveBuffer = 4096;
        auto controller = streamingController(relay, host, offer, slow);
        ASSERT_TRUE(controller);
        if (stalled) controller->stopReading();
        const long before = residentKiB(relay.process().pid());
        ASSERT_GT(before, 0);

        const std::string padding(3900, 'p');
        const json others[] = {
            {{"type", "challenge"}, {"offer", offer}, {"salt", padding}, {"iterations", 600000}},
            {{"type", "awaiting-consent"}, {"offer", offer}, {"pad", padding}},
            {{"type", "progress"}, {"offer", offer}, {"pad", padding}},
            {{"type", "video-config"}, {"offer", std::string(32, '0')}, {"pad", padding}},
        };
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(host->sendJSON(others[i % 4]));
        const json config{{"type", "video-config"}, {"offer", offer}, {"codec", "avc1.42C01F"}, {"pad", padding}};
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(host->sendJSON(config));
        if (!stalled) {
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "video-config") << i;
                std::this_thread::sleep_for(20ms);  // a slow reader
            }
        }
        host->sendJSON(config);
        EXPECT_EQ(host->receiveJSON(), (json{{"type", "error"}, {"code", "protocol"}, {"retry", false}}));
        EXPECT_EQ(host->serverCloseCode(), 1008);
        if (!stalled) {
            EXPECT_EQ(controller->receiveJSON(), relayError("ended"));
        }
        EXPECT_TRUE(relay.logShows("more than 8 video-config in one pairing"));

        const long after = residentKiB(relay.process().pid());
        EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";
    }
    EXPECT_EQ(metric(relay, "remote_relay_pairings{state=\"streaming\"}"), 0);
    EXPECT_EQ(metric(relay, "remote_relay_hosts"), 0);
}

// A controller that is challenged and sends no proof frees the device after --proof-timeout, and
// each time counts as a failed proof: the fifth locks its source out of the device.
TEST(RelayProgram, AControllerWithoutProofFreesTheDeviceAndIsCountedAsFailing) {
    RelayProgram relay({"--proof-timeout", "1"});
    ScriptedHost host(relay);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto controller = controllerSocket(relay);
        ASSERT_TRUE(controller);
        controller->sendJSON(connectMessage(host.deviceId, randomNonce()));
        const auto offer = host->receiveJSON().value_or(nullptr);
        ASSERT_EQ(offer["type"], "offer");
        host->sendJSON({{"type", "challenge"}, {"offer", offer["offer"]}, {"salt", randomHex(16)}, {"iterations", 600000}});
        EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "challenge");
        EXPECT_EQ(controller->receiveJSON(5s), relayError("protocol"));
        EXPECT_EQ(controller->serverCloseCode(), 1008);
        EXPECT_EQ(host->receiveJSON(), (json{{"type", "viewer-left"}, {"offer", offer["offer"]}}));
    }
    auto locked = controllerSocket(relay);
    ASSERT_TRUE(locked);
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
    third->sendJSON(hello(randomHex(32)));
    EXPECT_EQ(third->receiveJSON(), (json{{"type", "error"}, {"code", "registration-busy"}, {"retry", true}}));
    ClientOptions elsewhere;
    elsewhere.localAddress = "127.0.0.2";
    EXPECT_NO_THROW(ScriptedHost(relay, elsewhere)) << "another source has its own share";
    EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"hosts-per-source\"}"), 1);

    auto controller = controllerSocket(relay);
    ASSERT_TRUE(controller);
    controller->sendJSON(connectMessage(first.deviceId, randomNonce()));
    const auto offer = first->receiveJSON().value_or(nullptr);
    first->sendJSON({{"type", "challenge"}, {"offer", offer["offer"]}, {"salt", randomHex(16)}, {"iterations", 600000}});
    EXPECT_EQ(controller->receiveJSON().value_or(nullptr)["type"], "challenge");
    controller->sendJSON({{"type", "input\nhost 99 from 127.0.0.1 (device 1234567890): registered"}});
    EXPECT_EQ(controller->receiveJSON(), relayError("protocol"));
    ASSERT_TRUE(relay.logShows("unexpected"));
    const std::string log = relay.log();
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
        pins << "pin " << device << " " << std::string(64, 'f') << " 2026-03-14\n";
    }
    const std::vector<std::string> args{"--state-dir", state.path().string(), "--pin-days", "36600"};
    auto registers = [&](RelayProgram& relay) {
        auto socket = WebSocketClient::connect(relay.port(), hostPath, relay.clientOptions());
        if (!socket) return json("no connection");
        socket->sendJSON(hello(key));
        return socket->receiveJSON().value_or(nullptr);
    };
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
    for (int run = 0; run < 2; ++run) {
        RelayProgram relay(args);
        EXPECT_EQ(registers(relay), (json{{"type", "error"}, {"code", "device-claimed"}, {"retry", false}})) << run;
        EXPECT_EQ(metric(relay, "remote_relay_refusals_total{code=\"device-claimed\"}"), 1);
        EXPECT_NE(relay.log().find("refused (device-claimed): device " + device + " is pinned to another key"),
                  std::string::npos)
            << relay.log();
        if (run == 1) {
            EXPECT_EQ(forget(output), 1) << output;
            EXPECT_NE(output.find("is in use by another remote-relay"), std::string::npos) << output;
        }
    }
    EXPECT_EQ(forget(output), 0) << output;
    EXPECT_NE(output.find("\ndevice " + device + " released: the next key to register it holds it\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(forget(output), 1) << "released already: " << output;
    for (int run = 0; run < 2; ++run) {
        RelayProgram relay(args);
        EXPECT_EQ(registers(relay), (json{{"type", "ready"}, {"deviceId", device}})) << run;
    }
    std::ifstream in(state.path() / "device-pins");
    std::stringstream text;
    text << in.rdbuf();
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
    EXPECT_EQ(bad.wait(10), 1);
}

}  // namespace
}  // namespace rh::test
