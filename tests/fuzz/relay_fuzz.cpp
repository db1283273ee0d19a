// Drives the relay's logic with arbitrary sequences of connections, messages (raw bytes and
// well-formed ones that reach every state of a pairing), pongs, closes, stalls and ticks, and
// checks after each step that nothing was thrown, that every message reached only the side of
// its own pairing, that queues stay bounded (a host repeating video-config included) and that
// nothing is sent on an ended connection. Ticks run out proof timeouts as well as the others.
//
// Input: a sequence of operations, each an opcode byte and its argument bytes (see step()).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "identity/security_tools.h"
#include "server/relay.h"
#include "tests/support/fake_relay_link.h"

namespace {

using nlohmann::json;
using rh::server::Role;

// A byte cursor turns the input into choices, and a Harness built for that input plays them on one
// Relay through fake links. Each round applies one step() and then inspect(), which drains every
// link and compares what arrived with the Conn records. A connection's index in conns_ is its
// identity: step() writes it into packets, inputs and salts, and the checks read it back from what
// the other side got. The expected device of a host and its current offer are learnt from the
// relay's own messages, so these must be read in the order they were sent.
constexpr std::size_t controllerQueue = 64 * 1024;
constexpr std::size_t hostQueue = 16 * 1024;

// A trap ends the process with a signal, which the fuzzer reports as a crash together with the
// input that caused it.
[[noreturn]] void violated() {
    __builtin_trap();
}

// Unlike assert(), this still checks in a build that defines NDEBUG.
void check(bool holds) {
    if (!holds) violated();
}

// Reads past the end give zeros or shorter strings instead of failing, so step() can ask for
// arguments without checking how much input is left. The bytes are borrowed and must outlive the
// reader.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    std::string take(std::size_t n) {
        // The inner min keeps the subtraction from wrapping. With 10 bytes and at_ at 7, take(5)
        // returns 3 bytes and leaves at_ at 10, where empty() turns true.
        n = std::min(n, size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Entries are never removed, not even after a close, because an index must keep naming the same
// connection for as long as a message carrying it can arrive.
struct Conn {
    Role role = Role::host;
    rh::server::ConnectionId id = 0;
    std::shared_ptr<rh::test::FakeRelayLink> link;
    std::string device;  // a host's registered device, a controller's requested one
    std::string offer;   // the last offer a host was sent
    bool gone = false;   // the peer closed it
};

// A pool of only four keys makes it likely that a controller asks for a device that a host
// registered, and that two hosts claim the same one.
const std::string keys[] = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                            std::string(64, 'd')};

class Harness {
public:
    // The callbacks keep a run repeatable: strings are dropped, offer ids come from a counter and
    // the wall clock stands still at its epoch.
    Harness()
        : relay_(
              config(), [](const std::string&) {}, [this] { return offerId(); },
              [] { return std::chrono::system_clock::time_point{}; }) {}

    // Every step reads at least its opcode byte, so the loop ends. Inspecting after each step ties
    // a violation to the operation that caused it, and the last inspection covers what shutdown()
    // itself sends.
    void run(Bytes& in) {
        while (!in.empty()) {
            step(in);
            inspect();
        }
        relay_.shutdown();
        inspect();
    }

private:
    // The limits are low so that a short input can reach them: with four source addresses to
    // choose from, a handful of opens is enough to run into the limits of 3 and 2 per source.
    static rh::server::RelayConfig config() {
        rh::server::RelayConfig c;
        c.controllerQueueLimit = controllerQueue;
        c.hostQueueLimit = hostQueue;
        c.sources.attemptsPerMinute = 5;
        c.sources.openPerSource = 3;
        c.hostsPerSource = 2;
        c.backoff.maxRecords = 4;
        return c;
    }

    // Gives 32 hex digits plus the terminator, starting at 1. The counter fills at most the lower
    // 16 digits, so no id can equal the string of 32 'f' that step() uses as a foreign offer.
    std::string offerId() {
        char text[33];
        std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(++offers_));
        return text;
    }

    // Takes one byte even when there is nothing to pick, so the bytes after it keep their meaning.
    // With 5 connections, byte 13 picks index 3. The pointer is good only until open() next grows
    // conns_.
    Conn* pick(Bytes& in) {
        if (conns_.empty()) {
            in.next();
            return nullptr;
        }
        return &conns_[in.next() % conns_.size()];
    }

    void open(Role role, Bytes& in) {
        // The cap keeps every index small enough for the single byte that names the sender in a
        // binary packet.
        if (conns_.size() >= 32) return;
        Conn conn;
        conn.role = role;
        conn.link = std::make_shared<rh::test::FakeRelayLink>();
        conn.id = relay_.open(role, conn.link, "10.0.0." + std::to_string(in.next() % 4), now_);
        conns_.push_back(conn);
    }

    void text(Conn& conn, const json& message) { relay_.text(conn.id, message.dump(), now_); }

    // The opcode is taken modulo 13, so every byte is a valid operation: 20 means case 7.
    // Operations on a connection read all their arguments before giving up on a null one, which
    // keeps the input layout independent of the state.
    void step(Bytes& in) {
        switch (in.next() % 13) {
            case 0:
                return open(Role::host, in);
            case 1:
                return open(Role::controller, in);
            case 2: {
                Conn* conn = pick(in);
                // Two bytes give a length of up to 65535, cut to 5000 below and then by take() to
                // what the input still holds.
                const std::size_t size = in.next() | (std::size_t{in.next()} << 8);
                const std::string data = in.take(std::min<std::size_t>(size, 5000));
                if (conn) relay_.text(conn->id, data, now_);
                return;
            }
            case 3: {
                Conn* conn = pick(in);
                // Sizes go up to 655350 before the clamp to 600000, so one packet can be far
                // larger than the controller's 64 KiB queue limit. The lower clamp of 1 leaves
                // room for the sender byte.
                const std::size_t size = (in.next() | (std::size_t{in.next()} << 8)) * 10;
                if (!conn) return;
                // The first byte names the sender.
                std::string data(std::clamp<std::size_t>(size, 1, 600000), 'v');
                data[0] = static_cast<char>(conn - conns_.data());
                relay_.binary(conn->id, std::move(data), now_);
                return;
            }
            case 4:
                if (Conn* conn = pick(in)) relay_.pong(conn->id, now_);
                return;
            case 5:
                if (Conn* conn = pick(in)) {
                    relay_.closed(conn->id, now_);
                    // Only hostOf() reads this. The entry can still be picked, so later operations
                    // also reach the relay with the id of a closed connection.
                    conn->gone = true;
                }
                return;
            case 6:
                // The one place where time moves, by 0 to 63 seconds and never backwards.
                now_ += std::chrono::seconds(in.next() % 64);
                relay_.tick(now_);
                return;
            case 7: {
                Conn* conn = pick(in);
                const std::uint8_t which = in.next();
                if (!conn) return;
                // Sent whatever the role of the connection, so the relay also gets a host's
                // registration from a controller. The low two bits choose the key: a value of 6
                // sends keys[2] without the two members erased below.
                json hello{{"role", "agent-v2"},
                           {"key", keys[which % 4]},
                           {"name", "fuzz"},
                           {"passwordSet", true},
                           {"frameAck", true},
                           {"videoCodecs", {"h264-avcc"}}};
                // A host of pictures without acknowledgements, as the synthetic host registers.
                if (which & 4) {
                    hello.erase("frameAck");
                    hello.erase("videoCodecs");
                }
                text(*conn, hello);
                return;
            }
            case 8: {
                Conn* conn = pick(in);
                const std::string device = rh::SecurityTools::deviceID(keys[in.next() % 4]);
                const std::uint8_t flags = in.next();
                if (!conn) return;
                // Bit 1 asks for acknowledgements, bit 2 adds the codec list and bit 4 picks the
                // smooth quality. Flags of 5 therefore ask for smooth with acknowledgements and no
                // codecs.
                json connect{{"type", "connect"},
                             {"deviceId", device},
                             {"nonce", std::string(64, '7')},
                             {"streamQuality", flags & 4 ? "smooth" : "hd"},
                             {"frameAck", (flags & 1) != 0}};
                if (flags & 2) connect["videoCodecs"] = {"h264-avcc"};
                // Only the first request sets what the checks expect. A later one for another
                // device is still sent, and a packet from that other host would then count as a
                // violation.
                if (conn->role == Role::controller && conn->device.empty()) conn->device = device;
                text(*conn, connect);
                return;
            }
            case 9: {
                Conn* conn = pick(in);
                const std::uint8_t kind = in.next();
                if (!conn) return;
                // The salt names the host, so that a controller can tell whose challenge it got.
                const std::string offer = kind & 0x80 ? std::string(32, 'f') : conn->offer;
                const std::string salt(32, "0123456789abcdef"[(conn - conns_.data()) % 16]);
                const json messages[] = {
                    {{"type", "challenge"}, {"offer", offer}, {"salt", salt}, {"iterations", 600000}},
                    {{"type", "awaiting-consent"}, {"offer", offer}},
                    {{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", (kind & 0x40) != 0}},
                    {{"type", "consent"}, {"offer", offer}, {"allow", false}, {"control", false}},
                    {{"type", "video-config"}, {"offer", offer}, {"codec", "avc1.42C01F"}, {"salt", salt}},
                    {{"type", "error"}, {"offer", offer}},
                };
                // The low six bits choose the message: 0x42 gives 2, the consent that allows, and
                // its 0x40 bit sets control to true.
                text(*conn, messages[(kind & 0x3f) % 6]);
                return;
            }
            case 10: {
                Conn* conn = pick(in);
                const std::uint8_t kind = in.next();
                if (!conn) return;
                const int from = static_cast<int>(conn - conns_.data());
                // The offers here were never issued to a host, so inspectHost() traps if the relay
                // passes a controller's offer on. Five of the long texts carry 20000 characters,
                // more than the 16 KiB queue limit of a stalled host.
                const json messages[] = {
                    {{"type", "authenticate"},
                     {"proof", std::string(64, 'e')},
                     {"offer", std::string(32, 'f')}},
                    {{"type", "frame-ack"}, {"seq", kind}, {"offer", std::string(32, 'f')}},
                    {{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.5}, {"from", from}},
                    {{"type", "input"}, {"kind", "text"}, {"text", std::string(4000, 'k')}, {"from", from}},
                };
                text(*conn, messages[kind % 4]);
                return;
            }
            case 11:
                if (Conn* conn = pick(in)) {
                    conn->link->stalled = !conn->link->stalled;
                    // Ending a stall clears the backlog, as if the peer had read everything that
                    // was waiting.
                    if (!conn->link->stalled) conn->link->backlog = 0;
                }
                return;
            case 12: {
                const std::string source = "10.0.0." + std::to_string(in.next() % 4);
                // Admissions and releases are chosen independently, so a release may come without
                // an admission before it. The sources are the four that open() uses.
                if (in.next() & 1)
                    relay_.admit(source, now_);
                else
                    relay_.release(source);
                return;
            }
        }
    }

    // Returns the first live match, so the salt check expects a host that lost its device to
    // another to have its link ended.
    Conn* hostOf(const std::string& device) {
        for (auto& conn : conns_) {
            if (conn.role == Role::host && conn.device == device && !conn.gone && !conn.link->ended())
                return &conn;
        }
        return nullptr;
    }

    // Reads what every connection was sent since the last step and checks it.
    void inspect() {
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            Conn& conn = conns_[i];
            check(!conn.link->usedAfterEnd);
            // A controller may exceed its limit by one largest packet plus 8 KiB for text, 673728
            // bytes in all. A host gets no binary packets, so its bound is 24576.
            const std::size_t bound =
                conn.role == Role::controller ? controllerQueue + 600000 + 8192 : hostQueue + 8192;
            check(conn.link->backlog <= bound);
            while (auto sent = conn.link->take()) {
                if (conn.role == Role::host)
                    inspectHost(conn, *sent);
                else
                    inspectController(conn, *sent);
            }
        }
        const auto metrics = relay_.metrics();
        // A pairing takes one host and one controller, so 3 hosts and 2 controllers allow at most
        // 2 pairings.
        check(metrics.pairingsPending + metrics.pairingsStreaming <= metrics.hosts);
        check(metrics.pairingsPending + metrics.pairingsStreaming <= metrics.controllers);
    }

    void inspectHost(Conn& host, const rh::test::FakeRelayLink::Sent& sent) {
        check(sent.text);
        // Malformed JSON or a missing member throws here, and since nothing catches it, that ends
        // the run as a failed check would.
        const json message = json::parse(sent.data);
        const std::string type = message.value("type", "");
        if (type == "ready") {
            host.device = message.at("deviceId").get<std::string>();
        } else if (type == "offer") {
            host.offer = message.at("offer").get<std::string>();
        } else if (message.contains("offer")) {
            // Everything about a pairing names the host's own current offer.
            check(message.at("offer") == host.offer);
        }
        if (type == "input") {
            const Conn& from = conns_.at(message.at("from").get<std::size_t>());
            check(from.role == Role::controller && from.device == host.device);
        }
    }

    void inspectController(Conn& controller, const rh::test::FakeRelayLink::Sent& sent) {
        if (!sent.text) {
            // The first byte names the host that sent the packet.
            const Conn& from = conns_.at(static_cast<std::uint8_t>(sent.data.at(0)));
            check(from.role == Role::host && from.device == controller.device);
            return;
        }
        const json message = json::parse(sent.data);
        check(!message.contains("offer"));
        if (message.contains("salt")) {
            // The challenge was sent during the step just made, so its host must still be live.
            // Finding none is a violation too.
            const Conn* host = hostOf(controller.device);
            check(host &&
                  std::string(32, "0123456789abcdef"[(host - conns_.data()) % 16]) == message.at("salt"));
        }
    }

    rh::server::Time now_ = rh::server::Time{} + std::chrono::hours(1);
    unsigned long long offers_ = 0;
    std::vector<Conn> conns_;
    // Declared last because its offer callback uses offers_ through this: the relay is built after
    // the counter and destroyed before it.
    rh::server::Relay relay_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    Harness harness;
    harness.run(in);
    return 0;
}
