// The host's side of the page latency benchmark (page_latency.py): a 1920x1080 Xvfb screen showing
// ScreenScript's moving desktop at step 0, a private keyring holding a host identity with the
// given password, and the real remote-host program registered with the given relay ("-": the one
// its relay.conf names).
//
//     rh_bench_page_host HOST_PROGRAM RELAY_URL PASSWORD
//
// Prints one JSON line once the host runs: {"deviceId", "display", "width", "height"}. Then reads
// commands on standard input, one a line, and answers each with one JSON line:
//   draw RATE STEPS   draws STEPS steps at RATE a second on an absolute schedule, then answers
//                     {"first": N, "drawn": [...]}: the number of the first step drawn and when
//                     each was drawn, in milliseconds since the epoch (the clock of the page's
//                     performance.timeOrigin + now()).
// It ends at the end of its input.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/screen_script.h"
#include "identity/credentials.h"
#include "identity/security_tools.h"
#include "tests/support/keyring.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"

namespace fs = std::filesystem;

namespace {

double epochMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Steps of `script` at `rate` a second from now on, each at its due time; when each was drawn.
std::vector<double> draw(rh::bench::ScreenScript& script, double rate, unsigned steps) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<double> drawn;
    for (unsigned step = 1; step <= steps; ++step) {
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
        drawn.push_back(epochMs());
    }
    return drawn;
}

int run(const std::string& hostBinary, const std::string& relayUrl, const std::string& password) {
    using namespace rh;
    test::XvfbServer xvfb(1920, 1080);
    test::PrivateKeyring keyring;
    test::TempDir home;
    fs::create_directories(home.path() / ".config");
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    std::ofstream(home.path() / ".config" / "com.velmorasolen.remote.host.conf")
        << "[General]\nownerEnabledServiceV2=true\nownerEnabledUnattendedV2=true\n";
    const std::string key = test::randomHex(32);
    const std::string salt = test::randomHex(16);
    const SecretBytes verifier = SecurityTools::verifier(password, *SecurityTools::bytes(salt, 16));
    keyring.plant(IdentityKeyring::label,
                  {{"service", IdentityKeyring::service}, {"account", IdentityKeyring::account}},
                  Credentials{key, salt, SecurityTools::hex(verifier)}.toJSON());
    bench::ScreenScript script(xvfb.display());
    test::ChildProcess::Options options;
    options.env = {{"DISPLAY", xvfb.display()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"DBUS_SESSION_BUS_ADDRESS", keyring.busAddress()},
                   {"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                   {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
    std::vector<std::string> argv{hostBinary};
    if (relayUrl != "-") argv.insert(argv.end(), {"--relay", relayUrl});
    test::ChildProcess host(argv, options);
    std::cout << nlohmann::json{{"deviceId", SecurityTools::deviceID(key)},
                                {"display", xvfb.display()},
                                {"width", script.width()},
                                {"height", script.height()}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        double rate = 0;
        unsigned steps = 0;
        if (command >> verb >> rate >> steps && verb == "draw" && rate > 0) {
            const std::uint32_t first = script.step() + 1;
            std::cout << nlohmann::json{{"first", first}, {"drawn", draw(script, rate, steps)}}.dump()
                      << std::endl;
        } else {
            std::cout << nlohmann::json{{"error", "unknown command: " + line}}.dump() << std::endl;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rh_bench_page_host HOST_PROGRAM RELAY_URL PASSWORD\n");
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rh_bench_page_host: %s\n", error.what());
        return 1;
    }
}
