#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/device_pins.h"
#include "server/limits.h"
#include "server/link.h"
#include "server/metrics.h"
#include "server/relay_rules.h"

namespace rh::server {

struct RelayConfig {
    // Every WebSocket is pinged this often; a pong not back within `pongTimeout` (or by the next
    // ping, if that comes sooner) is missed, and a connection that misses `missedPongLimit` pongs
    // in a row is dropped: with the defaults, 25 to 45 s after its peer went silent.
    std::chrono::seconds pingInterval{20};
    std::chrono::seconds pongTimeout{5};
    int missedPongLimit = 2;
    // Time for a connection's first message.
    std::chrono::seconds handshakeTimeout{10};
    // Time for a host to answer an offer with a challenge. A host holds the challenge back for up
    // to 30 s after several failed proofs in a row; a shorter wait would turn that pause into a
    // refusal of every controller, the one with the right password included.
    std::chrono::seconds challengeTimeout{45};
    // Time for a controller's proof once the challenge went to it. A host waits longer than this
    // for a proof and takes no other controller meanwhile: without it, a controller that never
    // proves could hold a device for the host's whole wait, again and again. A late proof counts
    // as a failed one.
    std::chrono::seconds proofTimeout{15};
    // A controller with more than this queued to it reads too slowly: its pairing ends.
    std::size_t controllerQueueLimit = 4 * 1024 * 1024;
    // A host with more than this queued to it does not keep up with its controller: the pairing ends.
    std::size_t hostQueueLimit = 1024 * 1024;
    SourcePolicy sources;
    BackoffPolicy backoff;
    // Hosts one source may have registered at a time.
    std::uint32_t hostsPerSource = 8;
    // The prefix by which an IPv6 source is counted in every per-source limit: one subscriber
    // usually holds a whole /56.
    int ipv6PrefixBits = 56;
    // Where device pins are kept across restarts; without, they last as long as the process.
    std::optional<std::string> stateDir;
    // A pin whose device was not seen for this long is released.
    std::chrono::days pinDays{180};
};

enum class Role { host, controller };
using ConnectionId = std::uint64_t;

// The relay's logic, free of any transport: registration of hosts, controllers and their
// pairings, the validation and rewriting of every message between them, the limits, and the
// counters. One thread drives it; time is passed in with every call, and tick() must be called
// about once a second for pings and deadlines.
//
// A connection the relay ends (refused, dropped, closed) is forgotten at once: what its
// transport reports about it afterwards is ignored.
class Relay {
public:
    using Log = std::function<void(const std::string& line)>;
    // A fresh offer identifier: 16 random bytes as 32 lowercase hex digits.
    using OfferIds = std::function<std::string()>;
    // The calendar, for the days of device pins.
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Throws StateDirError when `config.stateDir` cannot be used.
    Relay(RelayConfig config, Log log, OfferIds offerIds,
          WallClock wallClock = [] { return std::chrono::system_clock::now(); });
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // A TCP connection from `source` (the peer's address): nothing when admitted, which counts it
    // open until release(); the refusal otherwise.
    std::optional<SourceLimits::Refusal> admit(const std::string& source, Time now);
    void release(const std::string& source);
    // A TCP connection from a trusted proxy (`proxy`, for the log): it counts in the total only
    // until releaseUnclaimed(), or until claim() counts it for the client it carries, `source`;
    // from then on release(source) ends it, or unclaim(source) before the next claim() when the
    // proxy carries another client on it.
    std::optional<SourceLimits::Refusal> admitFromProxy(const std::string& proxy);
    void releaseUnclaimed();
    std::optional<SourceLimits::Refusal> claim(const std::string& source, const std::string& proxy, Time now);
    void unclaim(const std::string& source);

    // A WebSocket on one of the two paths, whose handshake completed. `source` is the client's
    // address, under which it is counted; `proxy` the trusted proxy that carried it, if any, which
    // the log lines name beside it.
    ConnectionId open(Role role, std::shared_ptr<Link> link, const std::string& source, Time now,
                      const std::string& proxy = {});
    void text(ConnectionId id, std::string_view message, Time now);
    void binary(ConnectionId id, std::string message, Time now);
    void pong(ConnectionId id, Time now);
    // The connection ended, whichever side ended it.
    void closed(ConnectionId id, Time now);

    // Pings, missed pongs, deadlines, and forgetting what has expired.
    void tick(Time now);
    // Closes every WebSocket as going away.
    void shutdown();

    RelayMetrics metrics() const;
    const RelayConfig& config() const { return config_; }

private:
    enum class Phase {
        offered,         // the offer went to the host
        challenged,      // the challenge reached the controller
        authenticating,  // the proof went to the host
        consenting,      // the host asks its owner
        streaming,       // accepted
    };
    using PairingId = std::uint64_t;

    struct Peer {
        ConnectionId id = 0;
        Role role = Role::host;
        std::shared_ptr<Link> link;
        std::string source;
        std::string proxy;  // the trusted proxy in between, if any
        Time opened;
        Time lastPing;
        bool pongDue = false;
        int missedPongs = 0;
        bool greeted = false;  // the hello or connect was accepted
        std::optional<PairingId> pairing;
        // Host only.
        std::string deviceId;
        HostHello hello;
    };

    struct Pairing {
        PairingId id = 0;
        ConnectionId host = 0;
        ConnectionId controller = 0;
        std::string deviceId;
        std::string source;  // the controller's
        std::string offer;
        ConnectRequest connect;
        Phase phase = Phase::offered;
        Time offeredAt;
        Time challengedAt;
        int videoConfigs = 0;  // forwarded so far
        std::optional<Time> statsForwardedAt;  // the last "stream-stats" forwarded
        bool control = false;
    };

    // How a pairing ends, which decides what each side is told.
    struct Ending {
        std::string reason;                          // for the log
        std::optional<nlohmann::json> toController;  // then the controller is closed
        std::uint16_t closeCode = CloseCode::normal;
        bool tellHost = false;  // "viewer-left"
    };

    Peer* find(ConnectionId id);
    void hostText(Peer& host, std::string_view message, Time now);
    void hostHello(Peer& host, const nlohmann::json& message, Time now);
    void hostMessage(Peer& host, const nlohmann::json& message, Time now);
    void hostBinary(Peer& host, std::string message);
    void controllerText(Peer& controller, std::string_view message, Time now);
    void controllerConnect(Peer& controller, const nlohmann::json& message, Time now);
    void controllerMessage(Peer& controller, Pairing& pairing, const nlohmann::json& message);
    void hostConsent(Peer& host, Pairing& pairing, const nlohmann::json& message, Time now);

    void sendText(Peer& peer, const nlohmann::json& message);
    // Refuses with {"type":"error","code":…} (plus `extra` members) and closes; ends its pairing.
    // Counted under `counted` when given, else under the code.
    void refuse(Peer& peer, const std::string& code, const std::string& reason, nlohmann::json extra = {},
                std::uint16_t closeCode = CloseCode::normal, const char* counted = nullptr);
    // Sends to the controller of a pairing; false when that ended the pairing as the controller
    // reads too slowly.
    bool toController(Pairing& pairing, Peer& controller, std::string message, bool binary);
    Day today() const;
    // Forgets the connection after its link was closed or aborted, ending its pairing; `reason`
    // (if any) is logged.
    void forget(ConnectionId id, const std::string& reason);
    void endPairing(PairingId id, const Ending& ending);
    void count(const std::string& code);
    std::string describe(const Peer& peer) const;

    RelayConfig config_;
    Log log_;
    OfferIds offerIds_;
    SourceLimits sources_;
    ProofBackoff backoff_;
    WallClock wallClock_;
    DevicePins pins_;
    Day lastExpiry_{};

    ConnectionId nextConnection_ = 1;
    PairingId nextPairing_ = 1;
    std::unordered_map<ConnectionId, Peer> peers_;
    std::unordered_map<std::string, ConnectionId> devices_;
    std::unordered_map<std::string, std::uint32_t> hostsBySource_;
    std::unordered_map<PairingId, Pairing> pairings_;

    std::uint64_t bytesHostToController_ = 0;
    std::uint64_t bytesControllerToHost_ = 0;
    std::map<std::string, std::uint64_t> refusals_;
};

}  // namespace rh::server
