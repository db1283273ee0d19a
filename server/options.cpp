/*
 * Turns the command line into one of four results: help, a device to forget, options to run with,
 * or an error message. parseCommandLine() looks for help first, then walks the arguments in order
 * and fills a local ServerOptions, and last checks how the options fit together. Problems are
 * returned as text for the caller to print, and the first one found ends the parse. The options
 * are handed over only once those checks have passed, so a caller must test whether they are set
 * before using them.
 */
#include "server/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <map>

#include "server/http_rules.h"

namespace rh::server {
namespace {

// An address literal and port from "ADDRESS:PORT" or "[IPV6]:PORT".
bool parseListen(const std::string& text, std::string& address, std::uint16_t& port) {
    // The last colon splits off the port, since an IPv6 address has colons of its own: [::1]:8443
    // gives [::1] and 8443. Without brackets the address has to be IPv4, so ::1:8443 is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    // Written before it is checked, so after a false return the caller's address may hold rejected
    // text; parseCommandLine() then drops its options.
    address = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        // The caller gets the bare form, ::1 rather than [::1], which is also the form inet_pton
        // reads.
        address = address.substr(1, address.size() - 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    } else {
        in_addr v4{};
        // inet_pton takes numeric addresses only, so a name such as localhost fails here and
        // nothing is looked up.
        if (inet_pton(AF_INET, address.c_str(), &v4) != 1) return false;
    }
    unsigned value = 0;
    // from_chars stops at the first character that is not a digit, so the parse counts only if it
    // reached the end of the text: 443x is refused. Port 0 passes and asks for any free port.
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The whole text must be decimal digits, with a value from least to most, both included. For 1 to
// 100, "100" is accepted while "0", "+5", " 5" and "10s" are not. Empty text and numbers too large
// for 64 bits give nothing as well.
std::optional<std::uint64_t> number(const std::string& text, std::uint64_t least, std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < least ||
        value > most) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Two raw string literals with the default directory put between them, so the text prints exactly
// as laid out here. The other bracketed defaults are plain text: when a default such as
// SourcePolicy's 60 attempts changes, change it here too.
std::string usage(const std::string& defaultWebDir) {
    return R"(Usage: remote-relay --listen ADDRESS:PORT [--cert FILE --key FILE] [--web DIR] [options]

Relays between remote-host hosts and browser controllers, and serves the controller page,
all on one port: GET / (the page), GET /healthz, GET /metrics (Prometheus), and the
WebSockets /browser/v2/socket (hosts) and /browser/v2/controller (controllers).

  --listen ADDRESS:PORT      address to listen on: 0.0.0.0:443, [::]:443, 127.0.0.1:0 (any free port);
                             the bound address is printed on standard output
  --cert FILE, --key FILE    PEM certificate chain and private key: serve https and wss (TLS 1.2
                             with ECDHE and AES-GCM or ChaCha20-Poly1305, or TLS 1.3); SIGHUP
                             reads them again for new connections
  --insecure                 allow plain http and ws on an address that is not a loopback address
  --allowed-origin ORIGIN    a page besides the relay's own that may open controller WebSockets,
                             e.g. https://relay.example.org (repeatable); behind a reverse proxy
                             that terminates TLS, name the address browsers use
  --metrics-from CIDR        a network that may read /metrics (repeatable) [127.0.0.0/8 and ::1]
  --web DIR                  the controller page's directory [)" +
           defaultWebDir + R"(]

Limits (defaults in brackets):
  --connections-per-minute N TCP connections one source address may open per minute [60]
  --connections-per-source N TCP connections one source address may hold open [32]
  --max-connections N        TCP connections open in all [10000]
  --proof-failures N         failed proofs from one address for one device before its connects are
                             refused; 0 never refuses [5]
  --lockout SECONDS          the first refusal period, doubling with each further failure [60]
  --max-lockout SECONDS      the longest refusal period [3600]
  --controller-queue BYTES   data queued to a controller that ends its pairing as too slow [4194304]
  --host-queue BYTES         data queued to a host that ends its pairing as too slow [1048576]
  --ping-interval SECONDS    WebSocket pings; two pongs missed (5 s late) drop the connection [20]
  --handshake-timeout SECONDS  time for the first message [10]
  --challenge-timeout SECONDS  time for a host to answer an offer with a challenge [45]
  --proof-timeout SECONDS    time for a controller's proof after the challenge reached it; a late
                             proof counts as a failed one [15]
  --hosts-per-source N       hosts one source may have registered; more are told registration-busy [8]
  --ipv6-prefix BITS         IPv6 sources are counted by this prefix in every per-source limit,
                             48 to 128 [56]
  --max-lockout-records N    failed-proof records kept; beyond, the oldest without a lockout goes [100000]

Device pins: each device ID is pinned to the key that registered it first; a hello with
another key for it is refused (device-claimed).
  --state-dir DIR            keep the pins in DIR across restarts; without it they are kept in
                             memory only and lost when the relay stops
  --pin-days N               release a pin whose device was not seen for N days [180]
  --forget-device ID         with --state-dir: release the pin of device ID and exit; run it while
                             the relay using DIR is stopped (it refuses otherwise)


Behind a reverse proxy or load balancer:
  --trusted-proxy CIDR       a proxy's address or network (repeatable): for connections from it, the
                             client's address comes from the Forwarded header (for=), or else from
                             X-Forwarded-For (the rightmost address that is no trusted proxy); limits,
                             lockouts and logs then count the client, and a connection from the
                             proxy counts against no per-source limit until its client is known
  --proxy-protocol           connections from trusted proxies begin with a PROXY protocol header
                             (v1 or v2, e.g. HAProxy send-proxy-v2) naming the client, and are
                             dropped without one; their HTTP headers are then not read
  --help                     this text

Logs go to standard error, one line per connection, registration, pairing and refusal.
SIGINT and SIGTERM end the relay; SIGHUP reloads --cert and --key (a pair that fails to load is
logged and the current one stays).
)";
}

// An option that holds one value keeps the last one given, while repeatable ones add up. Both
// depend on the arguments being taken in order.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultWebDir) {
    CommandLine result;
    ServerOptions options;
    options.webDir = defaultWebDir;
    // Dereferenced without a check because both texts are constants; when editing them, keep to
    // forms that Cidr::parse accepts.
    options.metricsFrom = {*Cidr::parse("127.0.0.0/8"), *Cidr::parse("::1")};
    bool listenGiven = false;
    // Kept aside until the loop ends, because --state-dir may come after --forget-device.
    std::optional<std::string> forgetDevice;
    bool metricsFromGiven = false;
    // The upper bound for the setters that cast to 32 bits, which keeps those casts lossless:
    // 4294967296 fails the range check instead of turning into 0.
    constexpr std::uint64_t most32 = std::numeric_limits<std::uint32_t>::max();
    // Seven days, 604800 s, the upper end for the options given in seconds.
    constexpr std::uint64_t mostSeconds = 7 * 24 * 3600;
    // 2 to the power of 40, or 1099511627776 bytes, the most that either queue limit accepts.
    constexpr std::uint64_t mostBytes = std::uint64_t{1} << 40;

    // Each numeric option: its range and where the value goes.
    using Setter = std::function<void(std::uint64_t)>;
    struct Numeric {
        std::uint64_t least;
        std::uint64_t most;
        Setter set;
    };
    // The setters below capture this reference and write straight into options, so the table must
    // not outlive this call.
    RelayConfig& relay = options.relay;
    // An entry here is enough for the loop to recognise, range-check and store a numeric option;
    // only its line in usage() has to be added by hand.
    const std::map<std::string, Numeric> numeric = {
        {"--connections-per-minute",
         {1, most32, [&](auto v) { relay.sources.attemptsPerMinute = static_cast<std::uint32_t>(v); }}},
        {"--connections-per-source",
         {1, most32, [&](auto v) { relay.sources.openPerSource = static_cast<std::uint32_t>(v); }}},
        {"--max-connections",
         {1, most32, [&](auto v) { relay.sources.openTotal = static_cast<std::uint32_t>(v); }}},
        {"--proof-failures",
         {0, most32, [&](auto v) { relay.backoff.allowedFailures = static_cast<std::uint32_t>(v); }}},
        {"--lockout", {1, mostSeconds, [&](auto v) { relay.backoff.first = std::chrono::seconds(v); }}},
        {"--max-lockout", {1, mostSeconds, [&](auto v) { relay.backoff.longest = std::chrono::seconds(v); }}},
        {"--controller-queue", {1, mostBytes, [&](auto v) { relay.controllerQueueLimit = v; }}},
        {"--host-queue", {1, mostBytes, [&](auto v) { relay.hostQueueLimit = v; }}},
        {"--ping-interval", {1, mostSeconds, [&](auto v) { relay.pingInterval = std::chrono::seconds(v); }}},
        {"--handshake-timeout",
         {1, mostSeconds, [&](auto v) { relay.handshakeTimeout = std::chrono::seconds(v); }}},
        {"--challenge-timeout",
         {1, mostSeconds, [&](auto v) { relay.challengeTimeout = std::chrono::seconds(v); }}},
        // Registrations, proofs and device pins.
        {"--proof-timeout", {1, mostSeconds, [&](auto v) { relay.proofTimeout = std::chrono::seconds(v); }}},
        {"--hosts-per-source",
         {1, most32, [&](auto v) { relay.hostsPerSource = static_cast<std::uint32_t>(v); }}},
        {"--ipv6-prefix", {48, 128, [&](auto v) { relay.ipv6PrefixBits = static_cast<int>(v); }}},
        {"--max-lockout-records", {1, most32, [&](auto v) { relay.backoff.maxRecords = v; }}},
        {"--pin-days", {1, 100 * 366, [&](auto v) { relay.pinDays = std::chrono::days(v); }}},
    };

    // A separate pass, so help wins over an error earlier on the line, and even where it stands in
    // the place of a value: --web --help prints the help.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            result.help = true;
            return result;
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The two options without a value are handled before the check for a following argument,
        // so either may stand last.
        if (arg == "--insecure") {
            options.insecure = true;
            continue;
        }
        if (arg == "--proxy-protocol") {
            options.proxyProtocol = true;
            continue;
        }
        // Checked before the value is looked for, so a mistyped last option is reported as unknown
        // and not as lacking a value. A name added to this list needs a branch of its own below,
        // or it ends up in the numeric lookup, where at() throws.
        const bool known = arg == "--listen" || arg == "--cert" || arg == "--key" || arg == "--web" ||
                           arg == "--state-dir" || arg == "--forget-device" || arg == "--allowed-origin" ||
                           arg == "--metrics-from" || arg == "--trusted-proxy" || numeric.contains(arg);
        if (!known) {
            result.error = "unknown argument " + arg;
            return result;
        }
        if (i + 1 >= args.size()) {
            result.error = arg + " needs a value";
            return result;
        }
        // Takes the next argument whatever it looks like and steps past it. In --cert --key FILE
        // the certificate becomes "--key", and FILE is then reported as unknown.
        const std::string& value = args[++i];
        if (arg == "--listen") {
            if (!parseListen(value, options.address, options.port)) {
                result.error =
                    "--listen wants ADDRESS:PORT with an IP address, e.g. 0.0.0.0:443 or [::1]:8443, not " +
                    value;
                return result;
            }
            listenGiven = true;
        } else if (arg == "--cert") {
            options.certificateFile = value;
        } else if (arg == "--key") {
            options.keyFile = value;
        } else if (arg == "--web") {
            options.webDir = value;
        } else if (arg == "--state-dir") {
            // An empty value would still leave stateDir set, and the --forget-device check below
            // asks only whether it is set.
            if (value.empty()) {
                result.error = "--state-dir wants a directory";
                return result;
            }
            relay.stateDir = value;
        } else if (arg == "--forget-device") {
            // Ten digits, the first of them not zero: 1234567890 passes, 0123456789 does not. The
            // length is tested first, so shorter text is never indexed.
            const bool deviceId = value.size() == 10 && value[0] >= '1' && value[0] <= '9' &&
                                  std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!deviceId) {
                result.error = "--forget-device wants a device ID of 10 digits, not " + value;
                return result;
            }
            forgetDevice = value;
        } else if (arg == "--allowed-origin") {
            const auto origin = canonicalOrigin(value);
            if (!origin) {
                result.error =
                    "--allowed-origin wants an origin such as https://relay.example.org, not " + value;
                return result;
            }
            // Stores the form canonicalOrigin() returned, not the text as typed.
            options.allowedOrigins.push_back(*origin);
        } else if (arg == "--metrics-from") {
            const auto network = Cidr::parse(value);
            if (!network) {
                result.error = "--metrics-from wants a network such as 10.0.0.0/8 or ::1, not " + value;
                return result;
            }
            if (!metricsFromGiven) options.metricsFrom.clear();
            metricsFromGiven = true;
            options.metricsFrom.push_back(*network);
        } else if (arg == "--trusted-proxy") {
            const auto network = Cidr::parse(value);
            if (!network) {
                result.error =
                    "--trusted-proxy wants an address or ADDRESS/BITS, e.g. 10.0.0.5 or 10.0.0.0/24, not " +
                    value;
                return result;
            }
            options.trustedProxies.push_back(*network);
        } else {
            // The branches above took every other known name, so this one is in the table and at()
            // finds it.
            const Numeric& range = numeric.at(arg);
            const auto parsed = number(value, range.least, range.most);
            if (!parsed) {
                result.error = arg + " wants a whole number from " + std::to_string(range.least) + " to " +
                               std::to_string(range.most) + ", not " + value;
                return result;
            }
            // Runs only after the range check, which the narrowing casts in the setters rely on.
            range.set(*parsed);
        }
    }
    // Returns before the checks on listening and certificates, so forgetting a device needs
    // neither. The rest of the line has still been parsed, and a bad value in it has already ended
    // the call.
    if (forgetDevice) {
        if (!relay.stateDir)
            result.error = "--forget-device needs --state-dir: without it pins are not kept";
        else
            result.forget = ForgetDevice{*forgetDevice, *relay.stateDir, relay.pinDays};
        return result;
    }
    // The first failing check gives the message. This one comes first so that the loopback test
    // further down looks at an address that was really given.
    if (!listenGiven) {
        result.error = "--listen ADDRESS:PORT is required";
    } else if (options.certificateFile.has_value() != options.keyFile.has_value()) {
        // Exactly one of the two was given; both or neither pass.
        result.error = "--cert and --key go together";
    } else if (!options.certificateFile && !options.insecure && !isLoopback(options.address)) {
        // The check before has paired the two files, so a missing certificate means that there is
        // no key either.
        result.error = "refusing plain http and ws on " + options.address +
                       ", which is not a loopback address: give --cert and --key, or --insecure";
    } else if (relay.backoff.longest < relay.backoff.first) {
        // Either option may come first, so they are compared only after the loop, and one given
        // alone is measured against the other's default: --lockout 7200 by itself is refused, as
        // the longest is 3600. Equal values pass.
        result.error = "--max-lockout must not be shorter than --lockout";
    } else if (options.proxyProtocol && options.trustedProxies.empty()) {
        result.error = "--proxy-protocol needs --trusted-proxy: only trusted proxies send the PROXY header";
    } else {
        // The setters in the table still refer to options, so nothing may call them after this
        // move.
        result.options = std::move(options);
    }
    return result;
}

}  // namespace rh::server
