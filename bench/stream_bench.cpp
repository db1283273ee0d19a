// The host's hd pipeline side by side with ffmpeg's x11grab + libx264 on the same X screen
// content, and what the host process costs while streaming and while idle.
//
// One Xvfb screen of 1920x1080 shows ScreenScript's deterministic desktop (a terminal listing
// files without end, a gradient, a moving window, the step number as a barcode), drawn by a child
// process of this program at a fixed number of steps a second. Each run starts the drawer at step
// 0, starts the pipeline, lets the drawer step for a fixed time and stops the pipeline:
//
// - host: the real remote-host program, registered with a loopback relay (this program), paired
//   in unattended mode; the relay acknowledges every frame the moment it arrives;
// - ffmpeg: x11grab + libx264 with the command line of the comparison;
// - pipeline: the host's capture pipeline inside this process (for the encoder settings curve and
//   the capture-to-packet latency).
//
// CPU is the pipeline process's own CPU time (utime + stime) between the first step and the last,
// divided by the frames that show a step of that span. Quality: every frame of a stream is
// decoded and compared, on luma, with the step its barcode names, drawn again on the same screen
// after the runs (the replay equals the live screen exactly; the program checks it once).
//
// With --wayland, a second instance of the host runs on a headless GNOME desktop (mutter, PipeWire,
// the desktop portal, as the tests start it) and every host pairing is run there too, reported as
// "wayland ...": the drawer shows each step of the same X drawing in a fullscreen Wayland window
// (plain wl_shm, damage for the changed bands only), so the references are the same pictures.
// Its rows also give the desktop's own CPU (mutter, PipeWire), which the host's capture moves there.
//
// With --before, a second host program (another build of remote-host) runs every host pairing of
// this one's, right after it, reported as "before ...".
//
// Usage: rh_bench_stream [--seconds S] [--rounds R] [--curve-rounds C] [--mode-runs M]
//                        [--idle-seconds I] [--rate HZ] [--before HOST_PROGRAM] [--wayland] [--quick]
//                        [--still]
//
// With --still, only the curve of a still screen after --seconds of motion (stillAfterMotion()).
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench_numbers.h"
#include "bench/picture_quality.h"
#include "bench/screen_script.h"
#include "bench/start_capture.h"
#include "bench/wayland_desktop.h"
#include "bench/wayland_screen.h"
#include "identity/credentials.h"
#include "identity/security_tools.h"
#include "platform/linux/codec/jpeg.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/serial_queue.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/codec/x264_session.h"
#include "tests/support/fake_platform.h"
#include "tests/support/h264_stream.h"
#include "tests/support/keyring.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"
#include "tests/support/callback_sink.h"
#include "tests/support/thread_main_loop.h"
#include "tests/support/wayland_stack.h"
#include "video/frame_wire.h"
#include "video/screen_capture.h"

namespace fs = std::filesystem;

namespace rh::bench {
namespace {

using test::Bytes;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
const std::string password = "bench 岚舟 password";

struct Options {
    double seconds = 15;  // stepping time of one run
    int rounds = 6;       // host hd pairings, each followed by an ffmpeg ultrafast run
    int curveRounds = 2;  // rounds that also run the other ffmpeg presets and the pipeline variants
    int modeRuns = 2;     // smooth and image pairings
    double idleSeconds = 60;
    double rate = 15;    // drawer steps a second
    std::string before;  // another host program to run side by side with this build's
    bool wayland = false;  // the host's pairings on a Wayland desktop too
    bool still = false;    // only the curve of a still screen after motion
};

double now() {
    return monotonicUptime();
}

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double processCpuSeconds() {
    timespec spent{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// utime + stime of another process, threads included.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return NAN;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Footprint {
    double residentMB = 0;
    // Of the resident memory, the pages of shared memory (memfd, SysV/POSIX shm): on the Wayland
    // desktop mostly the compositor's screen-cast buffers, which are resident in the compositor too.
    double sharedMB = 0;
    int threads = 0;
};

Footprint footprintOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Footprint footprint;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) footprint.residentMB = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("RssShmem:", 0) == 0) footprint.sharedMB = std::stod(line.substr(9)) / 1024.0;
        if (line.rfind("Threads:", 0) == 0) footprint.threads = std::stoi(line.substr(8));
    }
    return footprint;
}

// --- The drawer --------------------------------------------------------------------------------

// The child process: shows step 0, says "ready", waits for SIGUSR1, draws `steps` steps at `rate`
// a second on an absolute schedule, writes "step drawn-at" lines to `log`, says "done", and
// keeps the last step on screen until it is ended.
//
// With `wayland`, every step is drawn on the X display beforehand and read back, and the steps
// are then shown in a fullscreen window of the Wayland desktop of WAYLAND_DISPLAY, only the bands
// that changed sent as damage: drawing them live (reading each back from the X server) would
// cost more CPU than the compositor and the host together. A step counts as drawn when the
// compositor has been sent it.
int runDrawer(const std::string& display, double rate, std::uint32_t steps, const std::string& log,
              bool wayland) {
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, nullptr);
    ScreenScript script(display);
    struct Shown {
        std::vector<std::uint8_t> pixels;
        std::vector<DamageRect> damage;
    };
    std::vector<Shown> pictures;
    std::optional<WaylandScreen> window;
    if (wayland) {
        pictures.push_back({script.pixels(), {}});
        for (std::uint32_t step = 1; step <= steps; ++step) {
            script.next();
            Shown next{script.pixels(), {}};
            next.damage = changedBands(pictures.back().pixels.data(), next.pixels.data(), script.width(),
                                       script.height());
            pictures.push_back(std::move(next));
        }
        window.emplace(script.width(), script.height());
        window->show(pictures.front().pixels, {});
    }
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
        if (window) {
            window->show(pictures[step].pixels, pictures[step].damage);
        } else {
            script.next();
        }
        drawn.push_back(now());
    }
    // On the Wayland desktop, also when each step reached the screen (of the compositor's frames).
    const std::vector<double> presented = window ? window->presentedAt(2) : std::vector<double>{};
    {
        std::ofstream out(log);
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            out << i + 1 << ' ' << std::fixed << drawn[i];
            if (i + 1 < presented.size()) out << ' ' << presented[i + 1];
            out << '\n';
        }
    }
    std::printf("done %u\n", steps);
    std::fflush(stdout);
    for (;;) pause();
}

// ffmpeg's x11grab + libx264 pipeline of the comparison on X display `display`, at `preset`,
// writing the stream to `output`.
std::vector<std::string> ffmpegCommand(const std::string& display, const std::string& preset,
                                       const fs::path& output) {
    return {"ffmpeg",
            "-nostdin",
            "-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "x11grab",
            "-framerate",
            "15",
            "-video_size",
            std::to_string(screenWidth) + "x" + std::to_string(screenHeight),
            "-i",
            display,
            "-pix_fmt",
            "yuv420p",
            "-c:v",
            "libx264",
            "-preset",
            preset,
            "-tune",
            "zerolatency",
            "-profile:v",
            "baseline",
            "-b:v",
            "1500k",
            "-maxrate",
            "1500k",
            "-bufsize",
            "1500k",
            "-threads",
            "1",
            "-f",
            "h264",
            "-y",
            output.string()};
}

class Drawer {
public:
    // With `wayland`, the environment of a Wayland desktop on which the steps are shown too.
    Drawer(const std::string& display, double rate, std::uint32_t steps, const fs::path& log,
           const std::map<std::string, std::string>* wayland = nullptr)
        : log_(log), steps_(steps) {
        test::ChildProcess::Options options;
        options.captureStdout = true;
        std::vector<std::string> command{fs::read_symlink("/proc/self/exe").string(),
                                         "--draw",
                                         display,
                                         std::to_string(rate),
                                         std::to_string(steps),
                                         log.string()};
        if (wayland) {
            options.env = *wayland;
            command.emplace_back("--wayland");
        }
        process_.emplace(command, options);
        // A drawer on the Wayland desktop draws all its steps before it is ready.
        const auto line = process_->readLine(120);
        if (line != "ready") throw std::runtime_error("the drawer did not start");
    }
    void go() {
        goAt_ = now();
        ::kill(process_->pid(), SIGUSR1);
    }
    // Whether the last step was drawn; waits at most `seconds`.
    bool done(double seconds) {
        if (doneAt_) return true;
        const auto line = process_->readLine(seconds);
        if (line && line->rfind("done", 0) == 0) doneAt_ = now();
        return doneAt_.has_value();
    }
    double goAt() const { return goAt_; }
    double doneAt() const { return *doneAt_; }
    std::uint32_t steps() const { return steps_; }
    // When each step was drawn and, on the Wayland desktop, when it reached the screen, by step
    // number (NaN unknown).
    std::pair<std::vector<double>, std::vector<double>> drawnAt() const {
        std::vector<double> drawn(steps_ + 1, NAN);
        std::vector<double> presented(steps_ + 1, NAN);
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::uint32_t step = 0;
            double at = NAN;
            double shown = NAN;
            if (!(fields >> step >> at) || step > steps_) continue;
            drawn[step] = at;
            if (fields >> shown) presented[step] = shown;
        }
        return {drawn, presented};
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
    double sentAt = NAN;      // arrival at the relay, or the packet handed on in this process
    double capturedAt = NAN;  // pipeline runs: when the picture was read from the screen
    std::size_t bytes = 0;
};

struct Run {
    std::string group;
    bool video = true;
    bool decodable = true;  // a full-size H.264 stream whose frames are compared with the screen
    double cpuSeconds = 0;
    double goAt = 0;
    double doneAt = 0;
    std::uint32_t steps = 0;
    std::vector<double> drawnAt;
    std::vector<double> presentedAt;  // the Wayland desktop's presentation of each step
    Bytes stream;  // Annex B (video runs)
    std::vector<Frame> frames;
    Footprint peak;
    double desktopCpuSeconds = NAN;  // mutter and PipeWire, pairings on the Wayland desktop
    // After evaluation.
    std::size_t counted = 0;
    double bytesCounted = 0;
    double ssim = NAN;
    double psnr = NAN;
    std::vector<double> drawnToSent;     // ms, first frame of each step
    std::vector<double> capturedToSent;  // ms
    std::vector<double> drawnToPresented;  // ms, the Wayland desktop's part of drawnToSent
    std::vector<double> presentedToSent;   // ms
    std::size_t unreadable = 0;

    double window() const { return doneAt - goAt; }
    double cpuPerFrameMs() const { return counted ? cpuSeconds * 1000 / static_cast<double>(counted) : NAN; }
    double fps() const { return static_cast<double>(counted) / window(); }
    double kbps() const { return bytesCounted * 8 / window() / 1000; }
};

// Splits an Annex B stream into frames: one VCL NAL unit per frame (single-slice encodes), the
// parameter sets and SEI counted with the frame that follows.
std::vector<std::size_t> frameSizes(const Bytes& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<std::size_t> sizes;
    std::size_t pending = 0;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        pending += end - starts[n] + 4;
        const int type = stream[starts[n]] & 0x1f;
        if (type == 1 || type == 5) {
            sizes.push_back(pending);
            pending = 0;
        }
    }
    return sizes;
}

// The loopback relay and the real host program, registered with it: on an X display in a desktop
// session of its own, or on a Wayland desktop with its session bus and keyring.
class HostUnderTest {
public:
    HostUnderTest(const std::string& display, const std::string& binary) {
        keyring_.emplace();
        fs::create_directories(home_.path() / ".config");
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        start(binary, *keyring_, home_.path() / ".config",
              {{"DISPLAY", display},
               {"QT_QPA_PLATFORM", "xcb"},
               {"DBUS_SESSION_BUS_ADDRESS", keyring_->busAddress()},
               {"HOME", home_.path().string()},
               {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
               {"XDG_RUNTIME_DIR", (home_.path() / "run").string()}},
              [] {});
    }

    // The host's window stays off the Wayland screen (offscreen); the portal's dialog is answered
    // as its owner would.
    HostUnderTest(test::WaylandStack& desktop, const std::string& binary) {
        auto environment = desktop.environment();
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["HOME"] = home_.path().string();
        environment["REMOTE_HOST_DESKTOP"] = "wayland";
        start(binary, desktop.keyring(), environment.at("XDG_CONFIG_HOME"), environment, [&desktop] {
            if (!desktop.answerDialog(true, 30)) throw std::runtime_error("the portal's dialog did not come");
        });
    }

    pid_t pid() const { return process_->pid(); }
    test::RelayConnection& connection() { return *connection_; }

    // Pairs a controller with the host; the "accepted" message carries `negotiation`.
    std::string pair(const nlohmann::json& negotiation) {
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
        nlohmann::json accepted{{"type", "accepted"}, {"offer", offer}, {"control", false}};
        accepted.update(negotiation);
        connection_->sendJSON(accepted);
        return offer;
    }

    void endPairing(const std::string& offer) {
        connection_->sendJSON({{"type", "viewer-left"}, {"offer", offer}});
        while (connection_->receive(std::chrono::milliseconds(500))) {
        }
    }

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

private:
    void start(const std::string& binary, test::PrivateKeyring& keyring, const fs::path& configHome,
               const std::map<std::string, std::string>& environment, const std::function<void()>& started) {
        std::ofstream(configHome / "com.velmorasolen.remote.host.conf")
            << "[General]\nownerEnabledServiceV2=true\nownerEnabledUnattendedV2=true\n";
        const std::string key = test::randomHex(32);
        const std::string salt = test::randomHex(16);
        verifier_ = SecurityTools::verifier(password, *SecurityTools::bytes(salt, 16));
        keyring.plant(IdentityKeyring::label,
                      {{"service", IdentityKeyring::service}, {"account", IdentityKeyring::account}},
                      Credentials{key, salt, SecurityTools::hex(verifier_)}.toJSON());
        test::ChildProcess::Options options;
        options.env = environment;
        process_.emplace(std::vector<std::string>{binary, "--relay", relay_.url()}, options);
        started();
        connection_ = relay_.accept(std::chrono::seconds(60));
        if (!connection_) throw std::runtime_error("the host did not connect to the relay");
        if (!connection_->receiveJSON(std::chrono::seconds(30))) throw std::runtime_error("no hello");
        connection_->sendJSON({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(key)}});
    }

    std::optional<test::PrivateKeyring> keyring_;
    test::TempDir home_;
    test::TestRelay relay_;
    SecretBytes verifier_;
    std::optional<test::ChildProcess> process_;
    std::shared_ptr<test::RelayConnection> connection_;
};

class Bench {
public:
    explicit Bench(const Options& options) : options_(options), xvfb_(screenWidth, screenHeight) {
        if (options.wayland) wayland_ = std::make_unique<test::WaylandStack>(screenWidth, screenHeight, true);
    }

    std::uint32_t steps() const {
        return static_cast<std::uint32_t>(std::lround(options_.seconds * options_.rate));
    }
    // A drawer on the X screen, or on the Wayland desktop.
    Drawer startDrawer(bool onWayland = false) {
        return Drawer(xvfb_.display(), options_.rate, steps(),
                      work_.path() / ("drawn-" + std::to_string(++made_)),
                      onWayland ? &wayland_->environment() : nullptr);
    }

    // Starts a host program, known as `name` in the report, and registers it: on the X screen, or
    // on the Wayland desktop.
    void startHost(const std::string& name, const std::string& binary, bool onWayland = false) {
        auto program = onWayland ? std::make_unique<HostUnderTest>(*wayland_, binary)
                                 : std::make_unique<HostUnderTest>(xvfb_.display(), binary);
        hosts_.push_back({name, std::move(program), onWayland, NAN, {}});
    }

    // Every host's CPU while registered and idle, over the same span.
    void measureIdle() {
        sleepFor(3);
        std::vector<double> before;
        for (const auto& host : hosts_) before.push_back(cpuSecondsOf(host.program->pid()));
        const double start = now();
        sleepFor(options_.idleSeconds);
        const double span = now() - start;
        for (std::size_t i = 0; i < hosts_.size(); ++i) {
            const pid_t pid = hosts_[i].program->pid();
            hosts_[i].idleCpuPercent = (cpuSecondsOf(pid) - before[i]) / span * 100;
            hosts_[i].idleFootprint = footprintOf(pid);
        }
    }

    // One pairing of the host started as `name` in a mode given by `negotiation`; its runs are
    // reported as "`name` `mode`".
    void hostRun(const std::string& name, const std::string& mode, const nlohmann::json& negotiation,
                 bool checkReference = false) {
        const StartedHost& started = *std::find_if(
            hosts_.begin(), hosts_.end(), [&](const auto& candidate) { return candidate.name == name; });
        HostUnderTest& host = *started.program;
        const std::string group = name + " " + mode;
        Drawer drawer = startDrawer(started.wayland);
        const std::string offer = host.pair(negotiation);
        const bool video = negotiation.contains("videoCodec");
        const bool acknowledges = negotiation.value("frameAck", false);
        Run run;
        run.group = group;
        run.video = video;
        run.decodable = video && negotiation.value("streamQuality", "hd") == "hd";
        Bytes record;
        std::vector<Bytes> units;
        const pid_t pid = host.pid();
        const double pairedAt = now();
        double cpuAtGo = NAN;
        double cpuAtDone = NAN;
        // The compositor's and PipeWire's part of a screen cast on the Wayland desktop.
        const auto desktopCpu = [&] {
            double sum = 0;
            if (started.wayland) {
                for (const pid_t process : wayland_->desktopProcesses()) sum += cpuSecondsOf(process);
            }
            return sum;
        };
        double desktopCpuAtGo = NAN;
        double nextSample = now();
        // The stream runs a second on the still screen before the drawer starts, as ffmpeg's does.
        while (std::isnan(cpuAtDone) || now() < drawer.doneAt() + 0.3) {
            if (std::isnan(cpuAtGo) && !run.frames.empty() && now() > run.frames.front().sentAt + 1) {
                drawer.go();
                cpuAtGo = cpuSecondsOf(pid);
                desktopCpuAtGo = desktopCpu();
            }
            if (std::isnan(cpuAtGo) && now() > pairedAt + 60)
                throw std::runtime_error("the host sent no frame");
            if (!std::isnan(cpuAtGo)) {
                if (std::isnan(cpuAtDone) && drawer.done(0)) {
                    cpuAtDone = cpuSecondsOf(pid);
                    if (started.wayland) run.desktopCpuSeconds = desktopCpu() - desktopCpuAtGo;
                }
                if (now() >= nextSample) {
                    const Footprint sample = footprintOf(pid);
                    if (sample.residentMB > run.peak.residentMB) run.peak.sharedMB = sample.sharedMB;
                    run.peak.residentMB = std::max(run.peak.residentMB, sample.residentMB);
                    run.peak.threads = std::max(run.peak.threads, sample.threads);
                    nextSample = now() + 0.5;
                }
            }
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
            const double at = now();
            const std::size_t header = video ? 9 : (acknowledges ? 8 : 0);
            if (message->data.size() <= header) throw std::runtime_error("a short packet");
            if (acknowledges) {
                host.connection().sendJSON(
                    {{"type", "frame-ack"}, {"offer", offer}, {"seq", bigEndian64(message->data)}});
            }
            run.frames.push_back({at, NAN, message->data.size() - header});
            if (video) units.emplace_back(message->data.begin() + 9, message->data.end());
        }
        if (checkReference) {
            liveLuma_ = readScreenLuma(xvfb_.display());
            liveStep_ = drawer.steps();
        }
        host.endPairing(offer);
        finish(run, drawer, cpuAtDone - cpuAtGo);
        if (run.decodable) run.stream = test::annexB(record, units);
        runs_.push_back(std::move(run));
    }

    void ffmpegRun(const std::string& preset) {
        Drawer drawer = startDrawer();
        const fs::path output = work_.path() / ("ffmpeg-" + std::to_string(made_) + ".h264");
        test::ChildProcess ffmpeg(ffmpegCommand(xvfb_.display(), preset, output), {});
        sleepFor(2);
        Run run;
        run.group = "ffmpeg " + preset;
        drawer.go();
        const double cpuAtGo = cpuSecondsOf(ffmpeg.pid());
        while (!drawer.done(0.5)) {
            const Footprint sample = footprintOf(ffmpeg.pid());
            if (sample.residentMB > run.peak.residentMB) run.peak.sharedMB = sample.sharedMB;
            run.peak.residentMB = std::max(run.peak.residentMB, sample.residentMB);
            run.peak.threads = std::max(run.peak.threads, sample.threads);
        }
        const double cpu = cpuSecondsOf(ffmpeg.pid()) - cpuAtGo;
        sleepFor(0.3);
        ::kill(ffmpeg.pid(), SIGINT);
        // ffmpeg ends with 255 when a signal ended it, having finished its output.
        const auto status = ffmpeg.wait(20);
        if (status != 0 && status != 255) throw std::runtime_error("ffmpeg failed");
        std::ifstream in(output, std::ios::binary);
        run.stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        for (const std::size_t size : frameSizes(run.stream)) run.frames.push_back({NAN, NAN, size});
        finish(run, drawer, cpu);
        runs_.push_back(std::move(run));
    }

    // The host's capture pipeline in this process, video acknowledged at once: on the X screen, or
    // on the Wayland desktop through a portal session of this process.
    void pipelineRun(const std::string& group, CompressionSessionFactory& sessions,
                     StreamQuality quality = StreamQuality::hd, bool onWayland = false) {
        Drawer drawer = startDrawer(onWayland);
        test::ThreadMainLoop main;
        SerialQueueFactory queues;
        X11CaptureFactory x11(xvfb_.display());
        const std::shared_ptr<CaptureBackendFactory> portal = onWayland ? waylandCapture() : nullptr;
        TimedBackends backends(portal ? *portal : static_cast<CaptureBackendFactory&>(x11));
        TimedSessions timedSessions(sessions, backends);
        TurboJpegEncoder jpeg;
        ScreenCaptureFactory factory(CaptureEnvironment{main, queues, backends, jpeg, timedSessions});
        Run run;
        run.group = group;
        // Only full-size pictures show a readable step number.
        run.decodable = quality == StreamQuality::hd;
        std::mutex lock;
        std::optional<VideoConfiguration> configuration;
        std::vector<Bytes> units;
        std::uint64_t sequence = 0;
        std::shared_ptr<Capture> capture;
        const CaptureSettings settings = captureSettings(true, true, quality, true);
        auto sink = std::make_shared<test::CallbackSink>();
        sink->onConfiguration = [&](const VideoConfiguration& given) {
            std::lock_guard guard(lock);
            configuration = given;
        };
        sink->onFrame = [&, sink = sink.get()](CapturedFrame frame) {
            // The packet as the host builds it, then the acknowledgement at once.
            Bytes unit(frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.headroom), frame.bytes.end());
            const auto packet = VideoWire::packetInPlace(std::move(frame.bytes), frame.headroom, ++sequence,
                                                         frame.keyFrame.value_or(false));
            std::lock_guard guard(lock);
            run.frames.push_back(
                {now(), timedSessions.capturedAt(units.size()), packet ? packet->size() - 9 : 0});
            units.push_back(std::move(unit));
            sink->sequence->releaseFrame(1);
        };
        CaptureCallbacks callbacks;
        callbacks.sink = sink;
        capture = factory.makeCapture(settings, callbacks);
        if (!startAndWait(*capture, std::chrono::seconds(20))) throw std::runtime_error("the pipeline did not start");
        sleepFor(1);
        drawer.go();
        const double cpuAtGo = processCpuSeconds();
        while (!drawer.done(0.5)) {
        }
        const double cpu = processCpuSeconds() - cpuAtGo;
        sleepFor(0.3);
        capture->stop();
        main.drain();
        {
            std::lock_guard guard(lock);
            if (!configuration) throw std::runtime_error("the pipeline produced no stream");
            run.stream = test::annexB(configuration->description, units);
        }
        finish(run, drawer, cpu);
        runs_.push_back(std::move(run));
    }

    void evaluate();
    void report() const;
    void stillAfterMotion();

private:
    // This process's own portal session on the Wayland desktop, opened at the first use.
    std::shared_ptr<CaptureBackendFactory> waylandCapture() {
        if (!waylandDesktop_) waylandDesktop_ = openWaylandDesktop(*wayland_, desktopLoop_, desktopPrefs_);
        return waylandDesktop_->captureBackends();
    }

    // Backends whose pictures are stamped with the moment they were read.
    class TimedBackends final : public CaptureBackendFactory {
    public:
        explicit TimedBackends(CaptureBackendFactory& inner) : inner_(inner) {}
        std::shared_ptr<CaptureBackend> makeBackend() override {
            return std::make_shared<Backend>(inner_.makeBackend(), *this);
        }
        double readAt(const PixelBuffer* picture) {
            std::lock_guard guard(lock_);
            const auto found = stamps_.find(picture);
            return found == stamps_.end() ? NAN : found->second;
        }

    private:
        class Backend final : public CaptureBackend {
        public:
            Backend(std::shared_ptr<CaptureBackend> inner, TimedBackends& owner)
                : inner_(std::move(inner)), owner_(owner) {}
            std::optional<DisplaySize> mainDisplaySize() override { return inner_->mainDisplaySize(); }
            void start(const CaptureOptions& options, std::shared_ptr<TaskQueue> queue, ChangeHandler changed,
                       StopHandler stopped) override {
                inner_->start(options, std::move(queue), std::move(changed), std::move(stopped));
            }
            std::optional<CapturedPicture> takePicture() override {
                const double at = now();
                auto taken = inner_->takePicture();
                if (taken && taken->status == CaptureStatus::complete && taken->picture) {
                    std::lock_guard guard(owner_.lock_);
                    owner_.stamps_[taken->picture.get()] = at;
                }
                return taken;
            }
            void stop() override { inner_->stop(); }

        private:
            std::shared_ptr<CaptureBackend> inner_;
            TimedBackends& owner_;
        };

        CaptureBackendFactory& inner_;
        std::mutex lock_;
        std::map<const PixelBuffer*, double> stamps_;
    };

    // Sessions that remember when the picture of each submission was read.
    class TimedSessions final : public CompressionSessionFactory {
    public:
        TimedSessions(CompressionSessionFactory& inner, TimedBackends& backends)
            : inner_(inner), backends_(backends) {}
        Created create(const CompressionSettings& settings) override {
            auto created = inner_.create(settings);
            if (auto* session = std::get_if<std::unique_ptr<CompressionSession>>(&created); session && *session) {
                *session = std::make_unique<Session>(std::move(*session), *this);
            }
            return created;
        }
        double capturedAt(std::size_t submission) {
            std::lock_guard guard(lock_);
            return submission < read_.size() ? read_[submission] : NAN;
        }

    private:
        class Session final : public CompressionSession {
        public:
            Session(std::unique_ptr<CompressionSession> inner, TimedSessions& owner)
                : inner_(std::move(inner)), owner_(owner) {}
            EncodeResult encode(const PixelBuffer& picture, double presentationTime, bool forceKeyFrame) override {
                {
                    std::lock_guard guard(owner_.lock_);
                    owner_.read_.push_back(owner_.backends_.readAt(&picture));
                }
                return inner_->encode(picture, presentationTime, forceKeyFrame);
            }

        private:
            std::unique_ptr<CompressionSession> inner_;
            TimedSessions& owner_;
        };

        CompressionSessionFactory& inner_;
        TimedBackends& backends_;
        std::mutex lock_;
        std::vector<double> read_;
    };

    void finish(Run& run, Drawer& drawer, double cpu) {
        run.cpuSeconds = cpu;
        run.goAt = drawer.goAt();
        run.doneAt = drawer.doneAt();
        run.steps = drawer.steps();
        std::tie(run.drawnAt, run.presentedAt) = drawer.drawnAt();
        std::fprintf(stderr, "  %-28s %5zu frames, %6.2f s CPU\n", run.group.c_str(), run.frames.size(), cpu);
    }

    void evaluateVideo(Run& run);

    Options options_;
    test::XvfbServer xvfb_;
    std::unique_ptr<test::WaylandStack> wayland_;
    test::ThreadMainLoop desktopLoop_;
    test::FakePreferences desktopPrefs_;
    std::unique_ptr<DesktopEnvironment> waylandDesktop_;
    test::TempDir work_;
    int made_ = 0;
    struct StartedHost {
        std::string name;
        std::unique_ptr<HostUnderTest> program;
        bool wayland;
        double idleCpuPercent;
        Footprint idleFootprint;
    };
    std::vector<StartedHost> hosts_;
    std::vector<Run> runs_;
    std::vector<std::uint8_t> liveLuma_;
    std::uint32_t liveStep_ = 0;
    std::optional<bool> referenceExact_;
};

void Bench::evaluateVideo(Run& run) {
    double ssim = 0;
    double psnr = 0;
    std::optional<std::uint32_t> previousStep;
    decodeSteps(run.stream, work_.path() / "evaluate.h264", xvfb_.display(), screenWidth, screenHeight, run.steps,
                [&](const StepFrame& decoded) {
                    if (!decoded.step) {
                        ++run.unreadable;
                        return;
                    }
                    if (!decoded.quality) return;
                    const auto step = decoded.step;
                    if (*step == liveStep_ && !liveLuma_.empty() && !referenceExact_) {
                        referenceExact_ = *decoded.reference == liveLuma_;
                    }
                    ssim += decoded.quality->ssim;
                    psnr += decoded.quality->psnr;
                    ++run.counted;
                    if (decoded.index >= run.frames.size()) return;
                    const Frame& frame = run.frames[decoded.index];
                    run.bytesCounted += static_cast<double>(frame.bytes);
                    const double drawn = run.drawnAt[*step];
                    // Of repeated frames of a step, only the first measures how long a drawn
                    // picture took.
                    const bool firstOfStep = previousStep != step;
                    previousStep = step;
                    if (firstOfStep && !std::isnan(frame.sentAt) && !std::isnan(drawn)) {
                        run.drawnToSent.push_back((frame.sentAt - drawn) * 1000);
                        const double presented = run.presentedAt[*step];
                        if (!std::isnan(presented)) {
                            run.drawnToPresented.push_back((presented - drawn) * 1000);
                            run.presentedToSent.push_back((frame.sentAt - presented) * 1000);
                        }
                    }
                    if (!std::isnan(frame.capturedAt))
                        run.capturedToSent.push_back((frame.sentAt - frame.capturedAt) * 1000);
                });
    if (run.counted) {
        run.ssim = ssim / static_cast<double>(run.counted);
        run.psnr = psnr / static_cast<double>(run.counted);
    }
}

// Still after motion: the drawer steps for the run's time, then leaves the screen as it is. What
// has arrived at 0.5 s steps for 5 s after the last step, against the still screen on luma: the
// host's hd pipeline in this process (which refines the still picture, then stops) beside ffmpeg
// ultrafast (which keeps encoding at 15 frames a second). With the host's bits in each second
// after the last step, its frames in the last second, and this process's CPU over the last two.
void Bench::stillAfterMotion() {
    constexpr double still = 5;
    constexpr int points = 11;
    struct Decoded {
        std::optional<std::uint32_t> step;
        LumaQuality quality;
    };
    // Every frame of a stream, against `reference`.
    const auto decoded = [this](const Bytes& stream, const std::vector<std::uint8_t>& reference) {
        std::vector<Decoded> frames;
        decodeFrames(stream, work_.path() / "still.h264", screenWidth, screenHeight,
                     [&](const std::uint8_t* picture) {
                         frames.push_back({readStep(picture, screenWidth, screenWidth, screenHeight),
                                           compareLuma(reference.data(), picture, screenWidth, screenHeight)});
                     });
        return frames;
    };

    // The host's pipeline, every frame acknowledged as it comes.
    std::vector<std::pair<double, std::size_t>> arrivals;  // time, bytes
    std::uint32_t steps = 0;
    Bytes hostStream;
    double lastDrawn = NAN;
    double cpuStill = NAN;
    std::vector<std::uint8_t> screen;
    {
        Drawer drawer = startDrawer();
        steps = drawer.steps();
        test::ThreadMainLoop main;
        SerialQueueFactory queues;
        X11CaptureFactory x11(xvfb_.display());
        X264SessionFactory sessions;
        TurboJpegEncoder jpeg;
        ScreenCaptureFactory factory(CaptureEnvironment{main, queues, x11, jpeg, sessions});
        std::mutex lock;
        std::optional<VideoConfiguration> configuration;
        std::vector<Bytes> units;
        auto sink = std::make_shared<test::CallbackSink>();
        sink->onConfiguration = [&](const VideoConfiguration& given) {
            std::lock_guard guard(lock);
            configuration = given;
        };
        sink->onFrame = [&, sink = sink.get()](CapturedFrame frame) {
            Bytes unit(frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.headroom), frame.bytes.end());
            std::lock_guard guard(lock);
            arrivals.emplace_back(now(), unit.size());
            units.push_back(std::move(unit));
            sink->sequence->releaseFrame(1);
        };
        CaptureCallbacks callbacks;
        callbacks.sink = sink;
        auto capture = factory.makeCapture(captureSettings(true, true, StreamQuality::hd, true), callbacks);
        if (!startAndWait(*capture, std::chrono::seconds(20)))
            throw std::runtime_error("the pipeline did not start");
        sleepFor(1);
        drawer.go();
        while (!drawer.done(0.5)) {
        }
        lastDrawn = drawer.drawnAt().first[drawer.steps()];
        sleepFor(lastDrawn + still - 2 - now());
        const double cpuAt = processCpuSeconds();
        sleepFor(2);
        cpuStill = processCpuSeconds() - cpuAt;
        // The screen as the drawer left it, while its window is still up.
        screen = readScreenLuma(xvfb_.display());
        sleepFor(0.3);
        capture->stop();
        main.drain();
        std::lock_guard guard(lock);
        if (!configuration) throw std::runtime_error("the pipeline produced no stream");
        hostStream = test::annexB(configuration->description, units);
    }
    const auto host = decoded(hostStream, screen);
    if (host.size() != arrivals.size()) throw std::runtime_error("host frames lost in decoding");
    // Both curves start at the first frame that shows the last step.
    std::size_t hostLast = 0;
    while (hostLast < host.size() && host[hostLast].step != steps) ++hostLast;
    if (hostLast == host.size()) throw std::runtime_error("the host never showed the last step");
    const double origin = arrivals[hostLast].first;

    // ffmpeg ultrafast, as in the comparison; its frames come at its steady 15 a second from the
    // first that shows the last step.
    std::vector<Decoded> ffmpeg;
    {
        Drawer drawer = startDrawer();
        const fs::path output = work_.path() / "still-ffmpeg.h264";
        test::ChildProcess encoder(ffmpegCommand(xvfb_.display(), "ultrafast", output), {});
        sleepFor(2);
        drawer.go();
        while (!drawer.done(0.5)) {
        }
        sleepFor(still + 0.5);
        ::kill(encoder.pid(), SIGINT);
        const auto status = encoder.wait(20);
        if (status != 0 && status != 255) throw std::runtime_error("ffmpeg failed");
        std::ifstream in(output, std::ios::binary);
        const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ffmpeg = decoded(stream, screen);
    }
    std::size_t lastStep = 0;
    while (lastStep < ffmpeg.size() && ffmpeg[lastStep].step != steps) ++lastStep;
    if (lastStep == ffmpeg.size()) throw std::runtime_error("ffmpeg never showed the last step");

    std::printf(
        "\nstill after motion: hd, luma against the still screen, from the first frame of the last change"
        " (the host's %.0f ms after it was drawn)\n",
        (origin - lastDrawn) * 1000);
    std::printf("  %5s  %-22s  %-22s\n", "s", "host SSIM / PSNR", "ffmpeg ultrafast");
    for (int point = 0; point < points; ++point) {
        const double at = point * 0.5;
        std::size_t shown = 0;
        while (shown + 1 < arrivals.size() && arrivals[shown + 1].first <= origin + at) ++shown;
        const std::size_t theirs =
            std::min(ffmpeg.size() - 1, lastStep + static_cast<std::size_t>(std::lround(at * 15)));
        std::printf("  %5.1f  %.5f / %6.2f dB    %.5f / %6.2f dB\n", at, host[shown].quality.ssim,
                    host[shown].quality.psnr, ffmpeg[theirs].quality.ssim, ffmpeg[theirs].quality.psnr);
    }
    std::printf("  host kbit in each second after it:");
    std::size_t lastSecondFrames = 0;
    for (int second = 0; second < static_cast<int>(still); ++second) {
        double bytes = 0;
        for (const auto& [at, size] : arrivals) {
            if (at >= origin + second && at < origin + second + 1) {
                bytes += static_cast<double>(size);
                if (second + 1 == static_cast<int>(still)) ++lastSecondFrames;
            }
        }
        std::printf(" %.0f", bytes * 8 / 1000);
    }
    // The most any one second of the stream carried, motion and refinement alike.
    double busiest = 0;
    double busiestAt = NAN;
    for (std::size_t first = 0; first < arrivals.size(); ++first) {
        double bytes = 0;
        for (std::size_t i = first; i < arrivals.size() && arrivals[i].first < arrivals[first].first + 1;
             ++i) {
            bytes += static_cast<double>(arrivals[i].second);
        }
        if (bytes * 8 / 1000 > busiest) {
            busiest = bytes * 8 / 1000;
            busiestAt = arrivals[first].first - origin;
        }
    }
    std::printf("; the busiest second of the run: %.0f, from %.1f s (the first frame: %.0f)", busiest,
                busiestAt, arrivals.empty() ? 0.0 : static_cast<double>(arrivals.front().second) * 8 / 1000);
    std::size_t refinements = 0;
    for (const auto& [at, size] : arrivals) refinements += at > origin ? 1 : 0;
    std::printf(
        "\n  host frames after the last change: %zu, in the last second: %zu; CPU over the last 2 s: %.1f "
        "%%\n",
        refinements, lastSecondFrames, cpuStill / 2 * 100);
}

int runStillCurve(const Options& options) {
    Bench bench(options);
    bench.stillAfterMotion();
    return 0;
}

void Bench::evaluate() {
    for (Run& run : runs_) {
        if (run.decodable) {
            evaluateVideo(run);
            std::fprintf(stderr, "  %-28s SSIM %.5f, PSNR %.3f dB over %zu frames, %.0f kbit/s\n",
                         run.group.c_str(), run.ssim, run.psnr, run.counted, run.kbps());
            continue;
        }
        for (const Frame& frame : run.frames) {
            if (frame.sentAt >= run.goAt && frame.sentAt <= run.doneAt) {
                ++run.counted;
                run.bytesCounted += static_cast<double>(frame.bytes);
            }
        }
    }
}

void Bench::report() const {
    // Groups in the order of their first run.
    std::vector<std::string> groups;
    for (const Run& run : runs_) {
        if (std::find(groups.begin(), groups.end(), run.group) == groups.end()) groups.push_back(run.group);
    }
    struct Summary {
        double cpu = NAN, cpuMin = NAN, cpuMax = NAN, fps = 0, kbps = 0, ssim = 0, psnr = 0, mb = 0;
        double sharedMB = 0;  // of the run with the highest peak
        double desktopCpu = NAN;
        int threads = 0, runs = 0;
        std::size_t unreadable = 0;
    };
    std::map<std::string, Summary> summaries;
    for (const std::string& group : groups) {
        Summary s;
        std::vector<double> cpu;
        std::vector<double> desktopCpu;
        double frames = 0;
        for (const Run& run : runs_) {
            if (run.group != group) continue;
            cpu.push_back(run.cpuPerFrameMs());
            if (!std::isnan(run.desktopCpuSeconds) && run.counted)
                desktopCpu.push_back(run.desktopCpuSeconds * 1000 / static_cast<double>(run.counted));
            s.fps += run.fps();
            s.kbps += run.kbps();
            if (!std::isnan(run.ssim)) {
                s.ssim += run.ssim * static_cast<double>(run.counted);
                s.psnr += run.psnr * static_cast<double>(run.counted);
                frames += static_cast<double>(run.counted);
            }
            if (run.peak.residentMB > s.mb) s.sharedMB = run.peak.sharedMB;
            s.mb = std::max(s.mb, run.peak.residentMB);
            s.threads = std::max(s.threads, run.peak.threads);
            s.unreadable += run.unreadable;
            ++s.runs;
        }
        s.cpu = percentile(cpu, 0.5);
        s.desktopCpu = percentile(desktopCpu, 0.5);
        s.cpuMin = *std::min_element(cpu.begin(), cpu.end());
        s.cpuMax = *std::max_element(cpu.begin(), cpu.end());
        s.fps /= s.runs;
        s.kbps /= s.runs;
        s.ssim = frames > 0 ? s.ssim / frames : NAN;
        s.psnr = frames > 0 ? s.psnr / frames : NAN;
        summaries[group] = s;
    }

    std::printf(
        "\nScreen 1920x1080 (Xvfb; the \"wayland\" rows: the same steps shown fullscreen on a headless "
        "mutter), "
        "%.0f drawer steps/s, %.0f s per run. CPU: process utime+stime from the first step to the last, per "
        "frame showing a step of that span. Peak RSS: the highest sample, and in brackets its shared "
        "memory (on Wayland mostly the compositor's screen-cast buffers, mapped to be read).\n\n",
        options_.rate, options_.seconds);
    std::printf("%-28s %4s %26s %6s %8s %9s %9s   %s\n", "pipeline", "runs", "CPU ms/frame median [min-max]",
                "fps", "kbit/s", "SSIM(Y)", "PSNR(Y)", "peak RSS, threads");
    for (const std::string& group : groups) {
        const Summary& s = summaries.at(group);
        // In-process runs share this program's process: no footprint of their own.
        const std::string footprint =
            s.threads ? std::to_string(static_cast<int>(std::lround(s.mb))) + " MB (" +
                            std::to_string(static_cast<int>(std::lround(s.sharedMB))) + " shared), " +
                            std::to_string(s.threads)
                      : "-";
        std::printf("%-28s %4d %10.2f [%5.2f-%5.2f]       %6.2f %8.0f %9.5f %9.3f   %s\n", group.c_str(),
                    s.runs, s.cpu, s.cpuMin, s.cpuMax, s.fps, s.kbps, s.ssim, s.psnr, footprint.c_str());
    }

    bool desktopHeading = false;
    for (const std::string& group : groups) {
        const Summary& s = summaries.at(group);
        if (std::isnan(s.desktopCpu)) continue;
        if (!desktopHeading)
            std::printf(
                "\nThe Wayland desktop's part (mutter, PipeWire, WirePlumber; compositing the "
                "drawer's window included), CPU ms per frame, median:\n");
        desktopHeading = true;
        std::printf("  %-28s %6.2f\n", group.c_str(), s.desktopCpu);
    }

    const auto ratio = [&](const std::string& ours, const std::string& theirs) {
        if (!summaries.count(ours) || !summaries.count(theirs)) return;
        const Summary& a = summaries.at(ours);
        const Summary& b = summaries.at(theirs);
        std::printf("%-28s vs %-28s CPU/frame %.2fx", ours.c_str(), theirs.c_str(), a.cpu / b.cpu);
        if (!std::isnan(a.ssim) && !std::isnan(b.ssim))
            std::printf(", SSIM %+.5f, PSNR %+.2f dB", a.ssim - b.ssim, a.psnr - b.psnr);
        std::printf(", fps %.2fx, bit rate %.2fx\n", a.fps / b.fps, a.kbps / b.kbps);
    };
    std::printf("\nRatios (medians of CPU per frame):\n");
    for (const std::string& group : groups) {
        if (group.rfind("ffmpeg", 0) == 0 || group.rfind("before", 0) == 0) continue;
        // This build's host against the other program's, mode by mode.
        if (group.rfind("host ", 0) == 0) ratio(group, "before " + group.substr(5));
        // The same host on the Wayland desktop against the X screen.
        if (group.rfind("wayland ", 0) == 0) ratio(group, "host " + group.substr(8));
        if (std::isnan(summaries.at(group).ssim)) continue;
        ratio(group, "ffmpeg ultrafast");
        ratio(group, "ffmpeg superfast");
    }

    std::printf("\nLatency, ms (p50 / p99, frames):\n");
    int pairing = 0;
    for (const Run& run : runs_) {
        if (!run.drawnToSent.empty() && run.capturedToSent.empty()) {
            std::printf("  %-28s pairing %d: drawn to relay %6.1f / %6.1f (%zu)", run.group.c_str(),
                        ++pairing, percentile(run.drawnToSent, 0.5), percentile(run.drawnToSent, 0.99),
                        run.drawnToSent.size());
            if (!run.drawnToPresented.empty()) {
                std::printf("; drawn to on screen %6.1f / %6.1f, on screen to relay %6.1f / %6.1f",
                            percentile(run.drawnToPresented, 0.5), percentile(run.drawnToPresented, 0.99),
                            percentile(run.presentedToSent, 0.5), percentile(run.presentedToSent, 0.99));
            }
            std::printf("\n");
        }
    }
    for (const Run& run : runs_) {
        if (!run.capturedToSent.empty()) {
            std::printf("  %-28s captured to packet %6.1f / %6.1f (%zu), drawn to packet %6.1f / %6.1f\n",
                        run.group.c_str(), percentile(run.capturedToSent, 0.5),
                        percentile(run.capturedToSent, 0.99), run.capturedToSent.size(),
                        percentile(run.drawnToSent, 0.5), percentile(run.drawnToSent, 0.99));
        }
    }
    for (const auto& host : hosts_) {
        std::printf("\n%-6s registered and idle over %.0f s: %.3f %% of a core, RSS %.1f MB, %d threads",
                    host.name.c_str(), options_.idleSeconds, host.idleCpuPercent,
                    host.idleFootprint.residentMB, host.idleFootprint.threads);
    }
    std::printf("\n");
    std::size_t unreadable = 0;
    for (const Run& run : runs_) unreadable += run.unreadable;
    std::printf("Reference pictures: %s; frames whose step could not be read: %zu\n",
                !referenceExact_ ? "not checked"
                                 : (*referenceExact_ ? "the replay equals the live screen exactly"
                                                     : "THE REPLAY DIFFERS FROM THE LIVE SCREEN"),
                unreadable);
}

// The encoder configurations of the quality-per-CPU curve, run in the host's pipeline in this
// process: the host's own first.
std::vector<std::pair<std::string, X264Tuning>> curveTunings() {
    const X264Tuning host;
    std::vector<std::pair<std::string, X264Tuning>> tunings{{"pipeline hd", host}};
    X264Tuning twoThreads = host;
    twoThreads.threads = 2;
    tunings.emplace_back("pipeline hd, 2 slice threads", twoThreads);
    X264Tuning noSearch = host;
    noSearch.options = {};
    tunings.emplace_back("pipeline hd, ultrafast's search", noSearch);
    X264Tuning deblocking = host;
    deblocking.options.emplace_back("deblock", "0:0");
    tunings.emplace_back("pipeline hd, deblocking", deblocking);
    X264Tuning x264Rate = host;
    x264Rate.quantizerPerFrame = false;
    tunings.emplace_back("pipeline hd, x264's rate", x264Rate);
    X264Tuning plain{"ultrafast", {}, 1, false};
    tunings.emplace_back("pipeline plain ultrafast", plain);
    X264Tuning superfast{"superfast", {}, 1, true};
    tunings.emplace_back("pipeline superfast, QP/frame", superfast);
    X264Tuning veryfast{"veryfast", {}, 2, false};
    tunings.emplace_back("pipeline veryfast, 2 threads", veryfast);
    return tunings;
}

int runBench(const Options& options, const std::string& hostBinary) {
    Bench bench(options);
    std::fprintf(stderr, "starting the host\n");
    bench.startHost("host", hostBinary);
    if (!options.before.empty()) bench.startHost("before", options.before);
    if (options.wayland) bench.startHost("wayland", hostBinary, true);
    std::fprintf(stderr, "registered; idle for %.0f s\n", options.idleSeconds);
    bench.measureIdle();
    const nlohmann::json hd{
        {"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}};
    const auto tunings = curveTunings();
    for (int round = 1; round <= options.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round, options.rounds);
        bench.hostRun("host", "hd", hd, round == 1);
        if (!options.before.empty()) bench.hostRun("before", "hd", hd);
        if (options.wayland) bench.hostRun("wayland", "hd", hd);
        bench.ffmpegRun("ultrafast");
        if (round <= options.curveRounds) {
            bench.ffmpegRun("superfast");
            bench.ffmpegRun("veryfast");
            for (const auto& [group, tuning] : tunings) {
                X264SessionFactory sessions(tuning);
                bench.pipelineRun(group, sessions);
            }
            X264SessionFactory sessions;
            bench.pipelineRun("pipeline smooth", sessions, StreamQuality::smooth);
        }
        if (options.wayland && round <= std::max(1, options.curveRounds)) {
            X264SessionFactory sessions;
            bench.pipelineRun("pipeline wayland hd", sessions, StreamQuality::hd, true);
        }
    }
    for (int run = 0; run < options.modeRuns; ++run) {
        for (const std::string host : {"host", "before", "wayland"}) {
            if (host == "before" && options.before.empty()) continue;
            if (host == "wayland" && !options.wayland) continue;
            bench.hostRun(host, "smooth",
                          {{"frameAck", true},
                           {"streamQuality", "smooth"},
                           {"videoCodec", "h264-avcc"},
                           {"videoWindow", 6}});
            bench.hostRun(host, "images, acknowledged", {{"frameAck", true}, {"streamQuality", "hd"}});
            bench.hostRun(host, "images, unacknowledged", nlohmann::json::object());
        }
    }
    std::fprintf(stderr, "evaluating\n");
    bench.evaluate();
    bench.report();
    return 0;
}

}  // namespace
}  // namespace rh::bench

int main(int argc, char** argv) {
    using rh::bench::Options;
    std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 5 || args.size() == 6) && args[0] == "--draw") {
        try {
            return rh::bench::runDrawer(args[1], std::stod(args[2]),
                                        static_cast<std::uint32_t>(std::stoul(args[3])), args[4],
                                        args.size() == 6 && args[5] == "--wayland");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "rh_bench_stream drawer: %s\n", error.what());
            return 1;
        }
    }
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto value = [&]() -> double {
            if (i + 1 >= args.size()) throw std::invalid_argument("missing value for " + args[i]);
            return std::stod(args[++i]);
        };
        if (args[i] == "--seconds")
            options.seconds = value();
        else if (args[i] == "--rounds")
            options.rounds = static_cast<int>(value());
        else if (args[i] == "--curve-rounds")
            options.curveRounds = static_cast<int>(value());
        else if (args[i] == "--mode-runs")
            options.modeRuns = static_cast<int>(value());
        else if (args[i] == "--idle-seconds")
            options.idleSeconds = value();
        else if (args[i] == "--rate")
            options.rate = value();
        else if (args[i] == "--before" && i + 1 < args.size())
            options.before = args[++i];
        else if (args[i] == "--wayland")
            options.wayland = true;
        else if (args[i] == "--still")
            options.still = true;
        else if (args[i] == "--quick") {
            options.seconds = 6;
            options.rounds = 2;
            options.curveRounds = 1;
            options.modeRuns = 1;
            options.idleSeconds = 5;
        } else {
            std::fprintf(
                stderr,
                "usage: rh_bench_stream [--seconds S] [--rounds R] [--curve-rounds C] [--mode-runs M] "
                "[--idle-seconds I] [--rate HZ] [--before HOST_PROGRAM] [--wayland] [--quick] [--still]\n");
            return 2;
        }
    }
    try {
        if (options.still) return rh::bench::runStillCurve(options);
        return rh::bench::runBench(options, RH_BINARY);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rh_bench_stream: %s\n", error.what());
        return 1;
    }
}
