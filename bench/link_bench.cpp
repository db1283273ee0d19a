// The host's hd stream over slow and far links: the host in one network namespace, its relay in
// another, and between them a link whose upload is shaped and whose round trip is stretched.
//
//     host namespace            link namespace                 relay namespace
//     eth0 10.124.0.2  ──veth──  tohost [delay stage] torelay ──veth──  eth0 10.124.0.1
//     tbf on eth0's egress
//
// - Bandwidth: `tc qdisc replace dev eth0 root tbf rate R burst B latency 250ms` on the host's
//   eth0, i.e. the host's upload, with a queue of about 250 ms as a home router's.
// - Round trip: this machine's kernel has no netem, so a delay stage of this program's own (a
//   child started with --delay-stage in the link namespace) forwards every Ethernet frame between
//   the two veths of the link namespace through AF_PACKET sockets, holding each for half the round
//   trip in either direction. The host's and the relay's TCP see the real bottleneck, queue and
//   round trip (a TCP proxy would end the host's connection before the bottleneck and hide it).
//   Frames keep their virtio-net header (checksum and segmentation offload state), so the veths
//   keep their offloads. SIGUSR1 makes the stage drop every frame for --drop-seconds: the link
//   going down and coming back.
//
// The screen is ScreenScript's moving desktop on an Xvfb screen (the step number as a barcode),
// drawn at 15 steps a second by a child process; the host is the real remote-host program paired
// in hd and unattended mode with the relay inside this program, which acknowledges every frame
// the moment it arrives. Per link and program: the time from a step drawn to its first frame
// received at the relay (p50, p99), frames a second and kbit/s of the frames showing the run's
// steps, SSIM on luma of every frame against the step its barcode names (drawn again after the
// runs), and the longest gap between two frames. A drop run stops the link for 3 s in the middle
// of a run: how long after the link returns the first frame arrives, and the first frame showing
// a step drawn after the return.
//
// With --before, another build of remote-host runs each pairing right after this build's.
//
// Needs root (namespaces, tc). The namespaces are named rhlink<pid>-{host,link,relay} and deleted
// at the end, also on an error or SIGINT/SIGTERM; those of an earlier run that was killed are
// deleted at the start.
//
// Usage: rh_bench_link [--seconds S] [--rate HZ] [--links KBIT/MS,...] [--drop-link KBIT/MS]
//                      [--drop-seconds D] [--host HOST_PROGRAM] [--before HOST_PROGRAM]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_numbers.h"
#include "bench/picture_quality.h"
#include "bench/screen_script.h"
#include "identity/credentials.h"
#include "identity/security_tools.h"
#include "platform/linux/monotonic_clock.h"
#include "tests/support/h264_stream.h"
#include "tests/support/keyring.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"

namespace fs = std::filesystem;

namespace rh::bench {
namespace {

using test::Bytes;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
const std::string password = "link bench password";
const std::string subnet = "10.124.0";
const std::string relayAddress = subnet + ".1";
const std::string hostAddress = subnet + ".2";
const std::string relayName = "relay.test";  // only in the host's own /etc/hosts
constexpr const char* prefix = "rhlink";     // namespaces are prefix<pid>-host, -link, -relay

struct Link {
    int kbps = 0;
    int rttMs = 0;
    std::string name() const {
        const std::string rate = kbps >= 1000 && kbps % 1000 == 0 ? std::to_string(kbps / 1000) + " Mbit/s"
                                                                  : std::to_string(kbps) + " kbit/s";
        return rate + " " + std::to_string(rttMs) + " ms";
    }
};

struct Options {
    double seconds = 20;  // stepping time of one run
    double rate = 15;     // drawer steps a second
    std::vector<Link> links{{10000, 20}, {2000, 60}, {1000, 100}, {500, 150}};
    std::optional<Link> dropLink = Link{2000, 60};
    double dropSeconds = 3;
    std::string host = RH_BINARY;
    std::string before;
};

double now() {
    return monotonicUptime();
}

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Runs a program and waits for it; throws with its name when it fails.
void run(const std::vector<std::string>& argv, bool mayFail = false) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (mayFail) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!mayFail && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        std::string line;
        for (const auto& arg : argv) line += arg + " ";
        throw std::runtime_error("failed: " + line);
    }
}

// --- The link ----------------------------------------------------------------------------------

// The link namespace's stage: frames from `up` go out of `down` `oneWayMs` later and the reverse.
// SIGUSR1 drops every frame for `dropSeconds` from then on.
volatile sig_atomic_t dropRequested = 0;

int runDelayStage(const std::string& up, const std::string& down, double oneWayMs, double dropSeconds) {
    // The stage's timing is the link's: ahead of the host's encoder on this machine's few cores.
    sched_param priority{};
    priority.sched_priority = 20;
    sched_setscheduler(0, SCHED_FIFO, &priority);
    struct sigaction action {};
    action.sa_handler = [](int) { dropRequested = 1; };
    sigaction(SIGUSR1, &action, nullptr);

    struct Side {
        int fd = -1;
        std::deque<std::pair<double, std::string>> held;  // due time, virtio-net header + frame
    };
    std::array<Side, 2> sides;
    const std::array<std::string, 2> names{up, down};
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0) throw std::runtime_error("AF_PACKET socket: " + std::string(std::strerror(errno)));
        const int one = 1;
        if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0)
            throw std::runtime_error("PACKET_VNET_HDR: " + std::string(std::strerror(errno)));
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        const int buffer = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(if_nametoindex(names[i].c_str()));
        if (where.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
            throw std::runtime_error("cannot bind to " + names[i]);
        sides[i].fd = fd;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const double delay = oneWayMs / 1000;
    double dropUntil = 0;
    std::string buffer(70000, '\0');
    for (;;) {
        if (dropRequested) {
            dropRequested = 0;
            dropUntil = now() + dropSeconds;
            for (auto& side : sides) side.held.clear();  // frames on the wire are lost too
        }
        double next = now() + 1;
        for (const auto& side : sides) {
            if (!side.held.empty()) next = std::min(next, side.held.front().first);
        }
        const double wait = std::max(0.0, next - now());
        timespec timeout{static_cast<time_t>(wait), static_cast<long>((wait - std::floor(wait)) * 1e9)};
        std::array<pollfd, 2> polls{pollfd{sides[0].fd, POLLIN, 0}, pollfd{sides[1].fd, POLLIN, 0}};
        ppoll(polls.data(), polls.size(), &timeout, nullptr);
        const double at = now();
        for (int i = 0; i < 2; ++i) {
            for (;;) {
                sockaddr_ll from{};
                socklen_t length = sizeof from;
                const ssize_t got = recvfrom(sides[i].fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (got <= 0) break;
                if (from.sll_pkttype == PACKET_OUTGOING || at < dropUntil) continue;
                sides[i].held.emplace_back(at + delay, buffer.substr(0, static_cast<std::size_t>(got)));
            }
        }
        for (int i = 0; i < 2; ++i) {
            auto& held = sides[i].held;
            while (!held.empty() && held.front().first <= now()) {
                // Out of the other side; a full send buffer loses the frame, as a full link would.
                send(sides[1 - i].fd, held.front().second.data(), held.front().second.size(), MSG_DONTWAIT);
                held.pop_front();
            }
        }
    }
}

// The three namespaces, their veths and addresses. Leaving deletes them.
class Namespaces {
public:
    Namespaces() : pid_(getpid()) {
        removeStale();
        for (const char* role : {"host", "link", "relay"})
            names_[role] = prefix + std::to_string(pid_) + "-" + role;
        try {
            for (const auto& [role, name] : names_) {
                run({"ip", "netns", "add", name});
                made_.push_back(name);
                run({"ip", "-n", name, "link", "set", "lo", "up"});
            }
            const auto& link = names_.at("link");
            run({"ip", "-n", link, "link", "add", "tohost", "type", "veth", "peer", "name", "eth0", "netns",
                 names_.at("host")});
            run({"ip", "-n", link, "link", "add", "torelay", "type", "veth", "peer", "name", "eth0", "netns",
                 names_.at("relay")});
            for (const char* side : {"tohost", "torelay"})
                run({"ip", "-n", link, "link", "set", "dev", side, "up"});
            for (const auto& [role, address] : {std::pair{"host", hostAddress}, {"relay", relayAddress}}) {
                run({"ip", "-n", names_.at(role), "addr", "add", address + "/24", "dev", "eth0"});
                run({"ip", "-n", names_.at(role), "link", "set", "dev", "eth0", "up"});
            }
        } catch (...) {
            remove();
            throw;
        }
    }
    ~Namespaces() { remove(); }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    const std::string& operator[](const std::string& role) const { return names_.at(role); }

    // The host's upload: `kbps` with a queue of 250 ms.
    void shape(const Link& link) const {
        const double bytesPerSecond = link.kbps * 1000.0 / 8;
        const long burst = std::max(3028L, std::lround(bytesPerSecond * 0.004));
        run({"tc", "-n", names_.at("host"), "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate",
             std::to_string(link.kbps) + "kbit", "burst", std::to_string(burst), "latency", "250ms"});
    }

    // Deletes the namespaces of this process.
    void remove() {
        for (const auto& name : made_) run({"ip", "netns", "delete", name}, true);
        made_.clear();
    }

private:
    // Those of earlier runs whose process is gone.
    static void removeStale() {
        if (!fs::exists("/run/netns")) return;
        for (const auto& entry : fs::directory_iterator("/run/netns")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            const auto dash = name.find('-');
            const std::string pid = name.substr(std::strlen(prefix), dash - std::strlen(prefix));
            if (dash != std::string::npos && !pid.empty() && !fs::exists("/proc/" + pid))
                run({"ip", "netns", "delete", name}, true);
        }
    }

    pid_t pid_;
    std::map<std::string, std::string> names_;
    std::vector<std::string> made_;
};

// Runs the calling thread in a network namespace until the end of the scope: sockets opened
// meanwhile stay in it.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter the namespace " + name);
        ::close(target);
    }
    ~InNamespace() {
        setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    int home_ = -1;
};

// The delay stage of one link, in the link namespace.
class DelayStage {
public:
    DelayStage(const Namespaces& spaces, const Link& link, double dropSeconds) {
        test::ChildProcess::Options options;
        options.captureStdout = true;
        process_.emplace(
            std::vector<std::string>{"ip", "netns", "exec", spaces["link"],
                                     fs::read_symlink("/proc/self/exe").string(), "--delay-stage", "tohost",
                                     "torelay", std::to_string(link.rttMs / 2.0),
                                     std::to_string(dropSeconds)},
            options);
        if (process_->readLine(20) != "ready") throw std::runtime_error("the delay stage did not start");
    }
    void drop() { ::kill(process_->pid(), SIGUSR1); }

private:
    std::optional<test::ChildProcess> process_;
};

// --- The screen --------------------------------------------------------------------------------

// The child process: shows step 0, says "ready", waits for SIGUSR1, draws `steps` steps at `rate`
// a second on an absolute schedule, writes "step drawn-at" lines to `log`, says "done", and
// keeps the last step on screen until it is ended.
int runDrawer(const std::string& display, double rate, std::uint32_t steps, const std::string& log) {
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, nullptr);
    ScreenScript script(display);
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&go, &signal);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<double> drawn;
    for (std::uint32_t step = 1; step <= steps; ++step) {
        const double offset = step / rate;
        timespec due = start;
        due.tv_sec += static_cast<time_t>(offset);
        due.tv_nsec += static_cast<long>((offset - std::floor(offset)) * 1e9);
        if (due.tv_nsec >= 1000000000) {
            due.tv_sec += 1;
            due.tv_nsec -= 1000000000;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        script.next();
        drawn.push_back(now());
    }
    {
        std::ofstream out(log);
        for (std::size_t i = 0; i < drawn.size(); ++i) out << i + 1 << ' ' << std::fixed << drawn[i] << '\n';
    }
    std::printf("done %u\n", steps);
    std::fflush(stdout);
    for (;;) pause();
}

class Drawer {
public:
    Drawer(const std::string& display, double rate, std::uint32_t steps, const fs::path& log)
        : log_(log), steps_(steps) {
        test::ChildProcess::Options options;
        options.captureStdout = true;
        process_.emplace(
            std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--draw", display,
                                     std::to_string(rate), std::to_string(steps), log.string()},
            options);
        if (process_->readLine(60) != "ready") throw std::runtime_error("the drawer did not start");
    }
    void go() {
        goAt_ = now();
        ::kill(process_->pid(), SIGUSR1);
    }
    bool done(double seconds) {
        if (doneAt_) return true;
        const auto line = process_->readLine(seconds);
        if (line && line->rfind("done", 0) == 0) doneAt_ = now();
        return doneAt_.has_value();
    }
    double goAt() const { return goAt_; }
    double doneAt() const { return *doneAt_; }
    std::uint32_t steps() const { return steps_; }
    // When each step was drawn, by step number (NaN unknown).
    std::vector<double> drawnAt() const {
        std::vector<double> drawn(steps_ + 1, NAN);
        std::ifstream in(log_);
        std::uint32_t step = 0;
        double at = NAN;
        while (in >> step >> at) {
            if (step <= steps_) drawn[step] = at;
        }
        return drawn;
    }

private:
    std::optional<test::ChildProcess> process_;
    fs::path log_;
    std::uint32_t steps_;
    double goAt_ = 0;
    std::optional<double> doneAt_;
};

// --- Runs --------------------------------------------------------------------------------------

struct Frame {
    double receivedAt = NAN;
    std::size_t bytes = 0;
};

struct Run {
    std::string link;
    std::string program;
    bool drop = false;
    std::uint32_t steps = 0;
    double goAt = 0;
    double returnedAt = NAN;  // drop runs: when the link came back
    std::vector<double> drawnAt;
    Bytes stream;
    std::vector<Frame> frames;
    // After evaluation.
    std::vector<std::optional<std::uint32_t>> stepOf;  // by frame
    std::size_t counted = 0;
    double bytesCounted = 0;
    double firstAt = NAN, lastAt = NAN;
    double ssim = NAN;
    std::vector<double> drawnToReceived;  // ms, first frame of each step
    double longestGap = 0;                // s, between frames showing the run's steps
    std::size_t unreadable = 0;
    double firstAfterReturn = NAN;  // s after the link returned
    double liveAfterReturn = NAN;   // s after the link returned: a frame of a step drawn since

    double span() const { return lastAt - firstAt; }
    double fps() const { return counted > 1 ? static_cast<double>(counted - 1) / span() : NAN; }
    double kbps() const { return counted > 1 ? bytesCounted * 8 / span() / 1000 : NAN; }
};

// The relay (over TLS) in the relay namespace and the real host program in the host namespace, on
// the X display, in a desktop session of its own.
class HostUnderTest {
public:
    HostUnderTest(const Namespaces& spaces, const std::string& display, const std::string& binary) {
        {
            InNamespace inRelay(spaces["relay"]);
            test::TestRelay::Options options;
            options.tls = true;
            options.certificateNames = {relayName};
            options.address = relayAddress;
            relay_.emplace(options);
        }
        // The host finds its relay as an administrator names one: relay.conf with the relay's
        // certificate as the CA file, and the relay's name in /etc/hosts, both seen through an
        // overlay on /etc in a mount namespace of the host's own.
        const fs::path etc = home_.path() / "etc";
        fs::create_directories(etc / "remote-host");
        std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n" << relayAddress << ' ' << relayName << '\n';
        std::ofstream(etc / "remote-host" / "relay-ca.pem") << relay_->certificatePEM();
        std::ofstream(etc / "remote-host" / "relay.conf")
            << "url = wss://" << relayName << ':' << relay_->port() << "/browser/v2/socket\n"
            << "ca-file = /etc/remote-host/relay-ca.pem\n";
        fs::create_directories(home_.path() / ".config");
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        std::ofstream(home_.path() / ".config" / "com.velmorasolen.remote.host.conf")
            << "[General]\nownerEnabledServiceV2=true\nownerEnabledUnattendedV2=true\n";
        const std::string key = test::randomHex(32);
        const std::string salt = test::randomHex(16);
        verifier_ = SecurityTools::verifier(password, *SecurityTools::bytes(salt, 16));
        keyring_.plant(IdentityKeyring::label,
                       {{"service", IdentityKeyring::service}, {"account", IdentityKeyring::account}},
                       Credentials{key, salt, SecurityTools::hex(verifier_)}.toJSON());
        test::ChildProcess::Options options;
        options.env = {{"DISPLAY", display},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"DBUS_SESSION_BUS_ADDRESS", keyring_.busAddress()},
                       {"HOME", home_.path().string()},
                       {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
                       {"XDG_RUNTIME_DIR", (home_.path() / "run").string()}};
        process_.emplace(
            std::vector<std::string>{"unshare", "-m", "sh", "-c",
                                     R"(mount -t overlay overlay -o "lowerdir=$0:/etc" /etc && exec "$@")",
                                     etc.string(), binary},
            options);
        connection_ = relay_->accept(std::chrono::seconds(60));
        if (!connection_) throw std::runtime_error("the host did not connect to the relay");
        if (!connection_->receiveJSON(std::chrono::seconds(30))) throw std::runtime_error("no hello");
        connection_->sendJSON({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(key)}});
    }

    test::RelayConnection& connection() { return *connection_; }

    // Pairs a controller with the host in hd video with acknowledgements.
    std::string pair() {
        const std::string offer = test::randomOfferID();
        const std::string nonce = test::randomNonce();
        connection_->sendJSON(test::offerMessage(offer, nonce));
        nextJSON("challenge");
        unsigned char proof[32];
        unsigned int length = sizeof proof;
        HMAC(EVP_sha256(), verifier_.data(), static_cast<int>(verifier_.size()),
             reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), proof, &length);
        connection_->sendJSON(
            {{"type", "authenticate"}, {"offer", offer}, {"nonce", nonce}, {"proof", hex(proof, length)}});
        nextJSON("consent");
        connection_->sendJSON({{"type", "accepted"},
                               {"offer", offer},
                               {"control", false},
                               {"videoCodec", "h264-avcc"},
                               {"videoWindow", 6},
                               {"frameAck", true},
                               {"streamQuality", "hd"}});
        return offer;
    }

    void endPairing(const std::string& offer) {
        connection_->sendJSON({{"type", "viewer-left"}, {"offer", offer}});
        while (connection_->receive(std::chrono::milliseconds(1000))) {
        }
    }

private:
    nlohmann::json nextJSON(const std::string& type) {
        const auto end = now() + 30;
        while (now() < end) {
            auto message = connection_->receive(std::chrono::milliseconds(500));
            if (!message || message->kind != WebSocketMessage::Kind::text) continue;
            auto json = nlohmann::json::parse(message->data, nullptr, false);
            if (json.is_object() && json.value("type", "") == type) return json;
        }
        throw std::runtime_error("no \"" + type + "\" from the host");
    }

    std::optional<test::TestRelay> relay_;
    test::PrivateKeyring keyring_;
    test::TempDir home_;
    SecretBytes verifier_;
    std::optional<test::ChildProcess> process_;
    std::shared_ptr<test::RelayConnection> connection_;
};

class Bench {
public:
    explicit Bench(const Options& options, const Namespaces& spaces)
        : options_(options), spaces_(spaces), xvfb_(screenWidth, screenHeight) {}

    void startHost(const std::string& name, const std::string& binary) {
        hosts_.emplace_back(name, std::make_unique<HostUnderTest>(spaces_, xvfb_.display(), binary));
    }
    const auto& hosts() const { return hosts_; }

    // One pairing of a host over `link`; with `dropping`, that link's stage drops it in the middle
    // of the run.
    void hostRun(const std::string& name, const Link& link, DelayStage* dropping = nullptr) {
        HostUnderTest& host = *std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& h) {
                                   return h.first == name;
                               })->second;
        const auto steps = static_cast<std::uint32_t>(std::lround(options_.seconds * options_.rate));
        Drawer drawer(xvfb_.display(), options_.rate, steps,
                      work_.path() / ("drawn-" + std::to_string(++made_)));
        const std::string offer = host.pair();
        Run run;
        run.link = link.name();
        run.program = name;
        run.drop = dropping != nullptr;
        run.steps = steps;
        Bytes record;
        std::vector<Bytes> units;
        const double pairedAt = now();
        double dropAt = NAN;
        double lastFrameAt = NAN;
        bool going = false;
        // The stream runs a second on the still screen before the drawer starts; after the last
        // step, until its frame came or the stream was quiet for 3 s.
        for (;;) {
            const double at = now();
            if (!going && !run.frames.empty() && at > run.frames.front().receivedAt + 1) {
                drawer.go();
                going = true;
            }
            if (!going && at > pairedAt + 60) throw std::runtime_error("the host sent no frame");
            if (going && dropping && std::isnan(dropAt) && at > drawer.goAt() + options_.seconds / 2 - 1) {
                dropAt = now();
                dropping->drop();
                run.returnedAt = dropAt + options_.dropSeconds;
            }
            if (going && drawer.done(0) && at > std::max(drawer.doneAt(), lastFrameAt) + 3) break;
            if (going && drawer.done(0) && at > drawer.doneAt() + 30) break;
            auto message = host.connection().receive(std::chrono::milliseconds(2));
            if (!message) continue;
            if (message->kind == WebSocketMessage::Kind::text) {
                auto json = nlohmann::json::parse(message->data, nullptr, false);
                if (json.is_object() && json.value("type", "") == "video-config") {
                    record = test::fromBase64(json["description"]);
                } else if (!json.is_object() || json.value("type", "") != "stream-stats") {
                    std::fprintf(stderr, "  the host says %s\n", message->data.c_str());
                }
                continue;
            }
            const double received = now();
            if (message->data.size() <= 9) throw std::runtime_error("a short packet");
            host.connection().sendJSON(
                {{"type", "frame-ack"}, {"offer", offer}, {"seq", bigEndian64(message->data)}});
            run.frames.push_back({received, message->data.size() - 9});
            units.emplace_back(message->data.begin() + 9, message->data.end());
            lastFrameAt = received;
        }
        host.endPairing(offer);
        run.goAt = drawer.goAt();
        run.drawnAt = drawer.drawnAt();
        run.stream = test::annexB(record, units);
        std::fprintf(stderr, "  %-22s %-8s%s %5zu frames\n", run.link.c_str(), name.c_str(),
                     run.drop ? " (drop)" : "", run.frames.size());
        runs_.push_back(std::move(run));
    }

    void evaluate() {
        for (Run& run : runs_) evaluate(run);
    }
    void report() const;

private:
    void evaluate(Run& run);

    Options options_;
    const Namespaces& spaces_;
    test::XvfbServer xvfb_;
    test::TempDir work_;
    int made_ = 0;
    std::vector<std::pair<std::string, std::unique_ptr<HostUnderTest>>> hosts_;
    std::vector<Run> runs_;
};

void Bench::evaluate(Run& run) {
    double ssim = 0;
    std::optional<std::uint32_t> previousStep;
    double previousAt = NAN;
    decodeSteps(run.stream, work_.path() / "evaluate.h264", xvfb_.display(), screenWidth, screenHeight, run.steps,
                [&](const StepFrame& decoded) {
                    if (decoded.index < run.frames.size()) run.stepOf.push_back(decoded.step);
                    if (!decoded.step) {
                        ++run.unreadable;
                        return;
                    }
                    if (!decoded.quality) return;
                    const auto step = decoded.step;
                    ssim += decoded.quality->ssim;
                    ++run.counted;
                    if (decoded.index >= run.frames.size()) return;
                    const Frame& frame = run.frames[decoded.index];
                    run.bytesCounted += static_cast<double>(frame.bytes);
                    if (std::isnan(run.firstAt)) run.firstAt = frame.receivedAt;
                    run.lastAt = frame.receivedAt;
                    if (!std::isnan(previousAt))
                        run.longestGap = std::max(run.longestGap, frame.receivedAt - previousAt);
                    previousAt = frame.receivedAt;
                    const bool firstOfStep = previousStep != step;
                    previousStep = step;
                    const double drawn = run.drawnAt[*step];
                    if (firstOfStep && !std::isnan(drawn))
                        run.drawnToReceived.push_back((frame.receivedAt - drawn) * 1000);
                    if (run.drop && frame.receivedAt >= run.returnedAt) {
                        if (std::isnan(run.firstAfterReturn))
                            run.firstAfterReturn = frame.receivedAt - run.returnedAt;
                        if (std::isnan(run.liveAfterReturn) && drawn >= run.returnedAt)
                            run.liveAfterReturn = frame.receivedAt - run.returnedAt;
                    }
                });
    if (run.counted) run.ssim = ssim / static_cast<double>(run.counted);
    std::fprintf(stderr, "  %-22s %-8s%s SSIM %.4f over %zu frames\n", run.link.c_str(), run.program.c_str(),
                 run.drop ? " (drop)" : "", run.ssim, run.counted);
}

void Bench::report() const {
    std::printf(
        "\nScreen 1920x1080 (Xvfb), %.0f drawer steps/s, %.0f s per run, hd. The host's upload through tbf "
        "(queue 250 ms), the round trip added by the delay stage (half each way). Latency: a step drawn to "
        "its first frame received at the relay (max: the oldest). fps and kbit/s: frames showing the run's "
        "steps, from the first to the last. Gap: the longest between two such frames.\n\n",
        options_.rate, options_.seconds);
    std::printf("%-18s %-8s %9s %9s %9s %6s %8s %8s %7s %6s\n", "link", "program", "p50 ms", "p99 ms",
                "max ms", "fps", "kbit/s", "SSIM(Y)", "gap s", "frames");
    for (const Run& run : runs_) {
        if (run.drop) continue;
        std::printf("%-18s %-8s %9.0f %9.0f %9.0f %6.1f %8.0f %8.4f %7.2f %6zu\n", run.link.c_str(),
                    run.program.c_str(), percentile(run.drawnToReceived, 0.5),
                    percentile(run.drawnToReceived, 0.99), percentile(run.drawnToReceived, 1), run.fps(),
                    run.kbps(), run.ssim, run.longestGap, run.counted);
    }
    bool drops = false;
    for (const Run& run : runs_) drops = drops || run.drop;
    if (!drops) return;
    std::printf(
        "\nThe link down for %.0f s in the middle of a run: after it returned, the first frame and the "
        "first frame showing a step drawn since (live again); the run's latency around it.\n\n",
        options_.dropSeconds);
    std::printf("%-18s %-8s %12s %12s %9s %9s %7s\n", "link", "program", "first s", "live s", "p50 ms",
                "p99 ms", "gap s");
    for (const Run& run : runs_) {
        if (!run.drop) continue;
        std::printf("%-18s %-8s %12.2f %12.2f %9.0f %9.0f %7.2f\n", run.link.c_str(), run.program.c_str(),
                    run.firstAfterReturn, run.liveAfterReturn, percentile(run.drawnToReceived, 0.5),
                    percentile(run.drawnToReceived, 0.99), run.longestGap);
    }
}

std::optional<Link> parseLink(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    try {
        Link link{std::stoi(text.substr(0, slash)), std::stoi(text.substr(slash + 1))};
        if (link.kbps > 0 && link.rttMs >= 0) return link;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Namespaces to delete when a signal ends the program.
Namespaces* current = nullptr;

int runBench(const Options& options) {
    for (const char* program : {"ip", "tc", "ffmpeg", "Xvfb"}) {
        if (std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) != 0) {
            std::fprintf(stderr, "%s is not installed\n", program);
            return 1;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "network namespaces and tc need root\n");
        return 1;
    }
    Namespaces spaces;
    current = &spaces;
    struct sigaction action {};
    action.sa_handler = [](int) {
        if (current) current->remove();
        _exit(130);
    };
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    int status = 0;
    try {
        // Everything but the relay lives in the host's namespace.
        InNamespace inHost(spaces["host"]);
        std::vector<std::pair<Link, bool>> plan;
        for (const Link& link : options.links) plan.emplace_back(link, false);
        if (options.dropLink) plan.emplace_back(*options.dropLink, true);
        if (plan.empty()) throw std::runtime_error("no link to run");
        // The hosts register over the first link; between two links the stage is replaced while
        // they are idle.
        std::optional<DelayStage> stage;
        stage.emplace(spaces, plan.front().first, options.dropSeconds);
        Bench bench(options, spaces);
        bench.startHost("after", options.host);
        if (!options.before.empty()) bench.startHost("before", options.before);
        for (const auto& [link, drop] : plan) {
            spaces.shape(link);
            stage.reset();
            stage.emplace(spaces, link, options.dropSeconds);
            sleepFor(1);
            for (const auto& [name, program] : bench.hosts())
                bench.hostRun(name, link, drop ? &*stage : nullptr);
        }
        std::fprintf(stderr, "evaluating\n");
        bench.evaluate();
        bench.report();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rh_bench_link: %s\n", error.what());
        status = 1;
    }
    current = nullptr;
    return status;
}

}  // namespace
}  // namespace rh::bench

int main(int argc, char** argv) {
    using namespace rh::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "--draw") {
        return runDrawer(args[1], std::stod(args[2]), static_cast<std::uint32_t>(std::stoul(args[3])),
                         args[4]);
    }
    if (args.size() == 5 && args[0] == "--delay-stage") {
        try {
            return runDelayStage(args[1], args[2], std::stod(args[3]), std::stod(args[4]));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "delay stage: %s\n", error.what());
            return 1;
        }
    }
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
            return args[++i];
        };
        try {
            if (args[i] == "--seconds") {
                options.seconds = std::stod(value());
            } else if (args[i] == "--rate") {
                options.rate = std::stod(value());
            } else if (args[i] == "--host") {
                options.host = value();
            } else if (args[i] == "--before") {
                options.before = value();
            } else if (args[i] == "--drop-seconds") {
                options.dropSeconds = std::stod(value());
            } else if (args[i] == "--links" || args[i] == "--drop-link") {
                const bool drop = args[i] == "--drop-link";
                std::vector<Link> links;
                std::stringstream list(value());
                std::string item;
                while (std::getline(list, item, ',')) {
                    if (drop && item == "none") continue;
                    const auto link = parseLink(item);
                    if (!link) throw std::invalid_argument("a link is KBIT/MS, e.g. 1000/100: " + item);
                    links.push_back(*link);
                }
                if (drop) {
                    options.dropLink = links.empty() ? std::nullopt : std::optional<Link>(links.front());
                } else {
                    options.links = links;
                }
            } else {
                throw std::invalid_argument("unknown argument " + args[i]);
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr,
                         "%s\nusage: rh_bench_link [--seconds S] [--rate HZ] [--links KBIT/MS,...] "
                         "[--drop-link KBIT/MS|none] [--drop-seconds D] [--host HOST_PROGRAM] "
                         "[--before HOST_PROGRAM]\n",
                         error.what());
            return 2;
        }
    }
    return runBench(options);
}
