// remote-relay: the relay between remote-host hosts and browser controllers.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "server/beast_server.h"
#include "server/device_pins.h"
#include "server/options.h"

#ifndef RH_RELAY_WEB_DIR
#error "RH_RELAY_WEB_DIR must name the installed controller page"
#endif

namespace {

// Every connection is a descriptor: take all the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit as far as the hard one without privileges. If either
        // call fails, the relay goes on with the limit it has.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The line is passed as an argument to %s, so a percent sign in it is printed as it stands.
void logLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Exits with 0 when done, 1 when the work failed and 2 when the arguments cannot be used. Help and
// forget are tested before the options, because the parser leaves the options empty for both.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto commandLine = rh::server::parseCommandLine(args, RH_RELAY_WEB_DIR);
    if (commandLine.help) {
        std::cout << rh::server::usage(RH_RELAY_WEB_DIR);
        return 0;
    }
    if (commandLine.forget) {
        const auto& forget = *commandLine.forget;
        try {
            // Releases nothing but the one pin, whatever --pin-days the relay runs with.
            rh::server::DevicePins pins(forget.stateDir, std::chrono::days::max(), logLine,
                                        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
            if (!pins.release(forget.deviceId)) {
                std::cerr << "remote-relay: device " << forget.deviceId << " is not pinned in " << forget.stateDir
                          << "\n";
                return 1;
            }
        } catch (const std::exception& error) {
            std::cerr << "remote-relay: " << error.what() << "\n";
            return 1;
        }
        std::cout << "device " << forget.deviceId << " released: the next key to register it holds it\n";
        return 0;
    }
    if (!commandLine.options) {
        std::cerr << "remote-relay: " << commandLine.error << " (see --help)\n";
        return 2;
    }
    const auto& options = *commandLine.options;
    // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process;
    // ignored, it lets the write fail with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    try {
        rh::server::RelayServer server(options, logLine);
        // std::endl flushes, so a program reading this through a pipe has the address before run()
        // starts.
        std::cout << "listening on " << server.boundAddress() << (server.secure() ? " (tls)" : " (plain)")
                  << std::endl;
        std::error_code ec;
        // The error_code form does not throw, so a directory that cannot be examined costs one log
        // line and the relay still starts.
        if (!std::filesystem::is_directory(options.webDir, ec)) {
            logLine("controller page directory " + options.webDir + " not found: its files answer 404");
        }
        server.run();
    } catch (const rh::server::ArgumentError& error) {
        // Handlers are tried in order, so this one stands before std::exception to give the same
        // exit code as a bad command line.
        std::cerr << "remote-relay: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "remote-relay: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
