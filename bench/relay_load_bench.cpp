// Load on one remote-relay process over the loopback: N simulated hosts each stream to their own
// simulated controller at 1.5 Mbit/s (15 packets a second of 12.5 kB, at most 6 unacknowledged,
// every packet acknowledged), N growing step by step until the 99th percentile of the packets'
// time from host to controller passes 10 ms. For each step it prints the streams, the latency
// percentiles, what was relayed, the relay's CPU time per Gbit relayed and its resident memory.
//
// The latency is measured from the host's send to the controller's receipt, both in this
// process, so it includes the loopback and this generator's own delays: an upper bound of what
// the relay adds. Run it in a Release build; the generator itself takes one core.
//
//   rh_bench_relay_load [--start N] [--step N] [--max N] [--seconds S] [--limit-ms L] [--tls]
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "identity/security_tools.h"
#include "tests/support/processes.h"
#include "tests/support/self_signed.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t packetSize = 12500;  // 15 a second: 1.5 Mbit/s
// Integer division gives 66666 µs, a hair under 1/15 s, so a stream sends very slightly more than
// 15 packets a second.
constexpr auto packetInterval = std::chrono::microseconds(1000000 / 15);
// Six packets span about 400 ms of sending, so a host starts to hold packets back when its
// acknowledgements lag by roughly that much.
constexpr std::size_t window = 6;

// Two digits for each byte, so hex(32, random) gives 64 characters. Each digit takes one draw from
// the shared generator, which makes the result depend on how many draws came before.
std::string hex(std::size_t bytes, std::mt19937_64& random) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes * 2; ++i) text += digits[random() % 16];
    return text;
}

// Most significant byte first: 258 is stored as six zero bytes, then 1 and 2. The caller makes
// sure that `data` holds at least `at` + 8 bytes.
void put64(std::string& data, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        data[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
}

// The inverse of put64. The cast to an unsigned byte matters where char is signed: a byte such as
// 0x80 would otherwise be sign-extended and set the upper bits of the result.
std::uint64_t get64(const std::string& data, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(i)]);
    return value;
}

// A steady clock reading. Its zero point is arbitrary, so a value means something only against
// another one taken on the same machine, as with the two ends here.
std::uint64_t nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// What the streams measure, shared by all of them.
struct Stats {
    // False while streams pair and settle. Packets and acknowledgements still flow then, but leave
    // no trace in the figures below.
    bool measuring = false;
    std::vector<double> latenciesMs;
    // Message payloads as the controllers receive them, without WebSocket, TLS or TCP overhead.
    std::uint64_t bytesToControllers = 0;
    // The acknowledgements as the hosts receive them, counted the same way.
    std::uint64_t bytesToHosts = 0;
    std::uint64_t skipped = 0;  // packets a host held back because its window was full
    // Streams whose host has been told "accepted". It only grows, and main compares it with the
    // number of streams it has started.
    std::size_t streaming = 0;
    // Connections that failed, counted once each however many of their operations report an error.
    std::size_t failed = 0;
};

// One WebSocket with a queue of writes, plain or over TLS.
class Socket {
public:
    using OnMessage = std::function<void(bool text, std::string data)>;
    virtual ~Socket() = default;
    // `opened` runs once the WebSocket handshake is done, and `onMessage` for each message after
    // that. If a step on the way fails, neither is called and the failure shows up in Stats.
    virtual void open(std::uint16_t port, const std::string& target, std::function<void()> opened,
                      OnMessage onMessage) = 0;
    // May be called while an earlier write is still under way: messages leave in the order of the
    // calls.
    virtual void send(bool text, std::string data) = 0;
};

// Each pending operation holds a shared pointer to the socket, so the object outlives its
// callbacks. It must therefore be owned by a shared_ptr before open or send is called.
template <bool Secure>
class SocketOn final : public Socket, public std::enable_shared_from_this<SocketOn<Secure>> {
public:
    using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    // `tls` must not be null when Secure is true, because makeStream dereferences it. The plain
    // variant ignores it.
    SocketOn(asio::io_context& context, Stats& stats, asio::ssl::context* tls)
        : ws_(makeStream(context, tls)), stats_(stats) {}

    void open(std::uint16_t port, const std::string& target, std::function<void()> opened,
              OnMessage onMessage) override {
        // Stored before connecting, because the read loop starts ahead of `opened` and needs the
        // handler in place.
        onMessage_ = std::move(onMessage);
        auto self = this->shared_from_this();
        // The order is TCP connect, then TLS if Secure, then the WebSocket upgrade, then the read
        // loop, then `opened`. An error at any stage ends the chain in fail().
        beast::get_lowest_layer(ws_).async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
            [self, port, target, opened = std::move(opened)](const error_code& ec) {
                if (ec) return self->fail();
                // Without this, Nagle's algorithm could hold back a small acknowledgement until
                // earlier data is confirmed, and that wait would distort the flow being measured.
                beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
                // No deadline on the TCP layer: connections last through all later steps of the
                // load.
                beast::get_lowest_layer(self->ws_).expires_never();
                // Both branches below need the upgrade: the plain one at once, the TLS one when
                // its own handshake has finished.
                auto upgrade = [self, port, target, opened] {
                    self->ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                                              [self, opened](const error_code& handshakeError) {
                                                  if (handshakeError) return self->fail();
                                                  // Each message goes out as one WebSocket frame. With
                                                  // the default, Beast may split a 12.5 kB packet into
                                                  // several frames, which would change the work given
                                                  // to the relay.
                                                  self->ws_.auto_fragment(false);
                                                  // A message above 1 MiB makes the read fail, and
                                                  // with it the connection.
                                                  self->ws_.read_message_max(1 << 20);
                                                  self->read();
                                                  opened();
                                              });
                };
                // Decided at compile time, since a plain tcp_stream has no async_handshake and the
                // TLS branch would not compile for it.
                if constexpr (Secure) {
                    self->ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                           [self, upgrade](const error_code& tlsError) {
                                                               if (tlsError) return self->fail();
                                                               upgrade();
                                                           });
                } else {
                    upgrade();
                }
            });
    }

    void send(bool text, std::string data) override {
        // The queue owns the data, because an asynchronous write needs its bytes to stay put until
        // it completes.
        queue_.push_back({text, std::move(data)});
        pump();
    }

private:
    static websocket::stream<Next> makeStream(asio::io_context& context, asio::ssl::context* tls) {
        // The TLS stream needs the context when it is constructed, so the two kinds are built with
        // different arguments.
        if constexpr (Secure) {
            return websocket::stream<Next>(context, *tls);
        } else {
            (void)tls;
            return websocket::stream<Next>(context);
        }
    }

    // Reads one message, hands it over, then asks for the next. There is one read outstanding at a
    // time, so messages are handled in the order of arrival.
    void read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) return self->fail();
            std::string data = beast::buffers_to_string(self->buffer_.data());
            // async_read appends to the buffer, so without this the next message would begin with
            // the bytes of the last one.
            self->buffer_.consume(self->buffer_.size());
            self->onMessage_(self->ws_.got_text(), std::move(data));
            self->read();
        });
    }

    // Beast allows one write at a time on a stream. `writing_` keeps to that: a send during a
    // write just adds to the queue, and the completion handler calls pump again to take the next
    // message.
    void pump() {
        if (writing_ || queue_.empty() || failed_) return;
        writing_ = true;
        // Text or binary is a setting of the stream, not of the write, so it is set anew for each
        // message while no write is under way.
        ws_.text(queue_.front().first);
        // The buffer points into the front element. Adding to the back of a deque leaves
        // references to its elements valid, so send may queue more meanwhile.
        ws_.async_write(asio::buffer(queue_.front().second),
                        [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                            self->writing_ = false;
                            // Removed only now that the write is over. On an error the rest of the
                            // queue stays unsent, because pump does nothing once `failed_` is set.
                            self->queue_.pop_front();
                            if (ec) return self->fail();
                            self->pump();
                        });
    }

    // A broken connection can fail both its read and its write, and the flag makes that count as
    // one. The read loop ends as well, since its handler returns without starting another read.
    void fail() {
        if (failed_) return;
        failed_ = true;
        ++stats_.failed;
    }

    websocket::stream<Next> ws_;
    Stats& stats_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::string>> queue_;
    bool writing_ = false;
    bool failed_ = false;
    OnMessage onMessage_;
};

// A null `tls` selects the plain socket. Callers see just the Socket interface either way.
std::shared_ptr<Socket> makeSocket(asio::io_context& context, Stats& stats, asio::ssl::context* tls) {
    if (tls) return std::make_shared<SocketOn<true>>(context, stats, tls);
    return std::make_shared<SocketOn<false>>(context, stats, nullptr);
}

// A host and its controller, paired through the relay, then streaming.
class Stream : public std::enable_shared_from_this<Stream> {
public:
    // The random phase, from 0 to just under one packet interval, spreads the streams' first
    // packets. Without it, streams accepted together would send in bursts and raise the latency by
    // themselves.
    Stream(asio::io_context& context, asio::ssl::context* tls, Stats& stats, std::uint16_t port,
           std::mt19937_64& random)
        : stats_(stats),
          port_(port),
          key_(hex(32, random)),
          nonce_(hex(32, random)),
          phase_(std::chrono::microseconds(random() % packetInterval.count())),
          timer_(context),
          host_(makeSocket(context, stats, tls)),
          controller_(makeSocket(context, stats, tls)) {}

    // Pairing goes: the host registers, gets "ready" with a device id, the controller connects
    // with that id, the host answers the "offer" with a challenge, the controller sends its proof,
    // the host consents and gets "accepted". Each message triggers the next, so no state variable
    // tracks the progress.
    void start() {
        auto self = shared_from_this();
        host_->open(
            port_, "/browser/v2/socket",
            [self] {
                self->host_->send(true, json{{"role", "agent-v2"},
                                             {"key", self->key_},
                                             {"name", "bench"},
                                             {"passwordSet", true},
                                             {"frameAck", true},
                                             {"videoCodecs", {"h264-avcc"}}}
                                            .dump());
            },
            [self](bool text, std::string data) { self->atHost(text, data); });
    }

private:
    void atHost(bool text, const std::string& data) {
        if (!text) return;
        const json message = json::parse(data, nullptr, false);
        const std::string type = message.value("type", "");
        auto self = shared_from_this();
        if (type == "ready") {
            // The controller waits for "ready" because its connect message must name the device id
            // that arrives there.
            controller_->open(
                port_, "/browser/v2/controller",
                [self, deviceId = message.value("deviceId", "")] {
                    self->controller_->send(true, json{{"type", "connect"},
                                                       {"deviceId", deviceId},
                                                       {"nonce", self->nonce_},
                                                       {"streamQuality", "hd"},
                                                       {"frameAck", true},
                                                       {"videoCodecs", {"h264-avcc"}}}
                                                      .dump());
                },
                [self](bool isText, std::string payload) { self->atController(isText, payload); });
        } else if (type == "offer") {
            // Kept because the consent, sent on a later message, has to repeat it.
            offer_ = message.value("offer", "");
            // Nothing in this process is derived from the salt or the iteration count: the
            // controller replies with a constant, so pairing costs the generator no key
            // derivation.
            host_->send(true, json{{"type", "challenge"},
                                   {"offer", offer_},
                                   {"salt", std::string(32, '0')},
                                   {"iterations", 600000}}
                                  .dump());
        } else if (type == "authenticate") {
            host_->send(
                true,
                json{{"type", "consent"}, {"offer", offer_}, {"allow", true}, {"control", true}}.dump());
        } else if (type == "accepted") {
            ++stats_.streaming;
            // tick() waits for whatever expiry the timer already has, so it must be set before the
            // first call.
            timer_.expires_after(phase_);
            tick();
        } else if (type == "frame-ack") {
            if (stats_.measuring) stats_.bytesToHosts += data.size();
            // An acknowledgement covers its packet and all earlier ones: with 4, 5 and 6 pending,
            // 5 leaves just 6. A message without "seq" reads as 0 and removes nothing, since
            // numbering starts at 1.
            const std::uint64_t seq = message.value("seq", std::uint64_t{0});
            while (!pending_.empty() && pending_.front() <= seq) pending_.pop_front();
        }
    }

    void atController(bool text, const std::string& data) {
        if (text) {
            const json message = json::parse(data, nullptr, false);
            if (message.value("type", "") == "challenge") {
                controller_->send(true,
                                  json{{"type", "authenticate"}, {"proof", std::string(64, 'e')}}.dump());
            }
            return;
        }
        // The header takes 17 bytes: the sequence number in 0 to 7, a flag in 8 and the send time
        // in 9 to 16.
        if (data.size() < 17) return;
        // Taken before the acknowledgement is built, so that work does not count towards this
        // packet. Nanoseconds divided by 1e6 give milliseconds.
        const double latency = static_cast<double>(nanos() - get64(data, 9)) / 1e6;
        const std::string ack = json{{"type", "frame-ack"}, {"seq", get64(data, 0)}}.dump();
        // A packet counts by when it arrives, so one sent shortly before the measurement began is
        // included.
        if (stats_.measuring) {
            stats_.latenciesMs.push_back(latency);
            stats_.bytesToControllers += data.size();
        }
        // Sent whether measuring or not: without acknowledgements the host's window would fill
        // after six packets and the stream would stop.
        controller_->send(true, ack);
    }

    // Every 1/15 s: the next packet, unless six are unacknowledged.
    void tick() {
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec) return;
            if (self->pending_.size() < window) {
                std::string packet(packetSize, 'v');
                put64(packet, 0, ++self->sequence_);
                // The flag is 1 on the first packet of a stream and 0 on the others.
                packet[8] = self->sequence_ == 1 ? 1 : 0;
                // Stamped just before the packet is queued, so time spent waiting behind an
                // earlier write in this socket also counts as latency.
                put64(packet, 9, nanos());
                self->pending_.push_back(self->sequence_);
                self->host_->send(false, std::move(packet));
            } else if (self->stats_.measuring) {
                // The packet is dropped, not postponed, and uses no sequence number, so the
                // numbers the controller sees have no gaps from it.
                ++self->stats_.skipped;
            }
            // Counted from the last expiry, not from now, so delays do not add up. A handler that
            // runs late is followed by a shorter wait, and after a long stall several ticks run
            // back to back.
            self->timer_.expires_at(self->timer_.expiry() + packetInterval);
            self->tick();
        });
    }

    Stats& stats_;
    std::uint16_t port_;
    std::string key_;
    std::string nonce_;
    std::string offer_;
    std::chrono::microseconds phase_;
    asio::steady_timer timer_;
    std::shared_ptr<Socket> host_;
    std::shared_ptr<Socket> controller_;
    // Sequence numbers sent and not yet acknowledged, in rising order, at most `window` of them.
    std::deque<std::uint64_t> pending_;
    std::uint64_t sequence_ = 0;
};

struct ProcessTimes {
    // Total since the process started, user and system time together. Use over a span is the
    // difference of two readings.
    double cpuSeconds = 0;
    double rssMiB = 0;
};

ProcessTimes processTimes(pid_t pid) {
    ProcessTimes times;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself contain spaces or a ')', so fields are split only after
    // the last one. The 2 skips the parenthesis and the space behind it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    if (values.size() > 13) {
        // values[0] is field 3, so field 14 is values[11] and field 15 is values[12]. They are in
        // clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
        times.cpuSeconds =
            (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives this in kB, so 51200 becomes 50 MiB. stod stops at the unit behind the
        // number.
        if (line.rfind("VmRSS:", 0) == 0) times.rssMiB = std::stod(line.substr(6)) / 1024;
    }
    return times;
}

// Sorts its own copy, so the caller's order is kept. The index is rounded down: for 1000 values
// and p = 0.99 it is 989, the 990th smallest, and p = 1 gives the maximum. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Runs the context for a span of real time.
void runFor(asio::io_context& context, std::chrono::milliseconds span) {
    // A context that ran out of work or was stopped returns at once from run_for until it is
    // restarted.
    context.restart();
    context.run_for(span);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t start = 50, step = 50, most = 1000;
    int seconds = 5;
    double limitMs = 10;
    bool tls = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--tls") {
            tls = true;
            continue;
        }
        const bool known = name == "--start" || name == "--step" || name == "--max" || name == "--seconds" ||
                           name == "--limit-ms";
        // An unknown option and a known one without its value both end here.
        if (!known || i + 1 >= argc) {
            std::cerr << "usage: rh_bench_relay_load [--start N] [--step N] [--max N] [--seconds S] "
                         "[--limit-ms L] [--tls]\n";
            return 2;
        }
        // Every value is read as a double and the counts are then truncated, so 2.9 streams become
        // 2.
        const double value = std::stod(argv[++i]);
        if (name == "--start") start = static_cast<std::size_t>(value);
        if (name == "--step") step = static_cast<std::size_t>(value);
        if (name == "--max") most = static_cast<std::size_t>(value);
        if (name == "--seconds") seconds = static_cast<int>(value);
        if (name == "--limit-ms") limitMs = value;
    }

    rh::test::TempDir dir;
    // `exec` replaces the shell with the relay, so the child's pid is the relay's own and its CPU
    // time and memory are the ones measured. Port 0 lets the system choose a free port. The limits
    // are set high because all connections come from one address and open in quick succession.
    std::string command = "exec '" RH_RELAY_BINARY
                          "' --listen 127.0.0.1:0 --web /nonexistent "
                          "--connections-per-minute 1000000 --connections-per-source 100000 "
                          "--max-connections 100000 --proof-failures 0 --hosts-per-source 100000";
    asio::ssl::context tlsContext(asio::ssl::context::tls_client);
    if (tls) {
        const auto certificate = rh::test::makeSelfSignedCertificate({"127.0.0.1"});
        std::ofstream(dir.path() / "cert.pem") << certificate.certificatePEM;
        std::ofstream(dir.path() / "key.pem") << certificate.keyPEM;
        command += " --cert '" + (dir.path() / "cert.pem").string() + "' --key '" +
                   (dir.path() / "key.pem").string() + "'";
        // The certificate is self-signed, so it must be its own authority here for the peer
        // verification below to succeed.
        tlsContext.add_certificate_authority(asio::buffer(certificate.certificatePEM));
        tlsContext.set_verify_mode(asio::ssl::verify_peer);
    }
    rh::test::ChildProcess::Options options;
    // The relay's standard output is needed for the line that names the port it was given.
    options.captureStdout = true;
    rh::test::ChildProcess relay({"sh", "-c", command + " 2>/dev/null"}, options);
    const auto line = relay.readLine(10);
    std::smatch match;
    static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+) .*");
    if (!line || !std::regex_match(*line, match, listening)) {
        std::cerr << "remote-relay did not start\n";
        return 1;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

    // One thread runs everything, so Stats and the streams need no locks, and the generator can
    // use about one core at most.
    asio::io_context context(1);
    Stats stats;
    // A fixed seed: the same options give the same keys, nonces and phases in every run.
    std::mt19937_64 random(20240601);
    std::vector<std::shared_ptr<Stream>> streams;
    const double idleRss = processTimes(relay.pid()).rssMiB;
    std::printf(
        "remote-relay load%s: 1.5 Mbit/s per stream (15 x 12.5 kB/s, window 6, every packet acknowledged)\n",
        tls ? " over TLS" : "");
    std::printf("relay RSS idle: %.1f MiB; %d s measured per step\n\n", idleRss, seconds);
    std::printf("%8s %9s %9s %9s %11s %10s %14s %9s %8s %14s\n", "streams", "p50 ms", "p99 ms", "max ms",
                "relayed", "relay CPU", "CPU s per Gbit", "RSS MiB", "skipped", "generator CPU");

    // Streams of earlier steps keep running and only the difference is added: with the defaults,
    // 50 new ones at each of 50, 100, 150 and so on.
    for (std::size_t target = start; target <= most; target += step) {
        while (streams.size() < target) {
            streams.push_back(
                std::make_shared<Stream>(context, tls ? &tlsContext : nullptr, stats, port, random));
            streams.back()->start();
        }
        // Pairing, then a settling second.
        const auto deadline = Clock::now() + 30s;
        // Short slices let the loop notice soon that all are paired or that a connection failed.
        while (stats.streaming < target && stats.failed == 0 && Clock::now() < deadline)
            runFor(context, 100ms);
        if (stats.streaming < target || stats.failed != 0) {
            std::printf("only %zu of %zu streams paired (%zu connections failed)\n", stats.streaming, target,
                        stats.failed);
            return 1;
        }
        runFor(context, 1s);

        // Cleared after the settling second, so neither pairing nor the previous step's figures
        // reach this row.
        stats.latenciesMs.clear();
        stats.bytesToControllers = stats.bytesToHosts = stats.skipped = 0;
        const ProcessTimes before = processTimes(relay.pid());
        const ProcessTimes generatorBefore = processTimes(getpid());
        const auto began = Clock::now();
        stats.measuring = true;
        runFor(context, std::chrono::seconds(seconds));
        stats.measuring = false;
        // The time that really passed divides the figures below, since the run and the readings
        // around it may take longer than `seconds`.
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
        const ProcessTimes after = processTimes(relay.pid());
        const double generatorCpu = processTimes(getpid()).cpuSeconds - generatorBefore.cpuSeconds;

        const double cpu = after.cpuSeconds - before.cpuSeconds;
        // Both directions together. 100 streams over 5 s send about 0.75 Gbit of packets; 0.3 s of
        // relay CPU for that would be 0.4 s per Gbit.
        const double gigabits = static_cast<double>(stats.bytesToControllers + stats.bytesToHosts) * 8 / 1e9;
        const double p99 = percentile(stats.latenciesMs, 0.99);
        // The CPU columns are shares of one core, so a process with several busy threads can pass
        // 100%.
        std::printf("%8zu %9.2f %9.2f %9.2f %6.0f Mbit/s %9.0f%% %14.2f %9.1f %8llu %13.0f%%\n", target,
                    percentile(stats.latenciesMs, 0.5), p99, percentile(stats.latenciesMs, 1.0),
                    gigabits * 1000 / elapsed, cpu / elapsed * 100, gigabits > 0 ? cpu / gigabits : 0,
                    after.rssMiB, static_cast<unsigned long long>(stats.skipped),
                    generatorCpu / elapsed * 100);
        // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
        std::fflush(stdout);
        if (p99 > limitMs) {
            std::printf("\nthe 99th percentile passed %.0f ms at %zu streams\n", limitMs, target);
            break;
        }
    }
    return 0;
}
