/*
 * Turns the command line into one run of the program and its exit status. The parsed mode picks a
 * single branch: an error or help text, the version, one of three diagnostics, or the windowed
 * host, which also serves the preview mode. Diagnostics share one wrapper that turns a thrown
 * exception into a line on stderr and status 1, while the windowed host supplies its own status.
 */
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "diagnostics/modes.h"
#include "host/command_line.h"
#include "host/version.h"
#include "platform/linux/process_memory.h"
#include "ui/windowed_host.h"

namespace {

// Runs a diagnostic mode: 0 on success, 1 with the mode's prefix and the message on failure.
template <typename Mode>
int diagnostic(const char* failurePrefix, Mode&& mode) {
    try {
        mode();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << failurePrefix << error.what() << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Both calls come before the arguments are parsed, so they are made in every mode, help and
    // self-tests included.
    rh::keepMemoryPrivate();
    rh::returnLargeBuffersToTheSystem();
    const std::vector<std::string> args(argv, argv + argc);
    const rh::CommandLine commandLine = rh::parseCommandLine(args);
    using Mode = rh::CommandLine::Mode;
    switch (commandLine.mode) {
        case Mode::exit:
            std::cerr << commandLine.error << '\n';
            if (commandLine.withUsage) std::cerr << rh::usageText();
            return commandLine.exitStatus;
        // Neither touches Qt, the display, D-Bus or the keyring: both work over a bare SSH session.
        case Mode::help:
            std::cout << rh::usageText();
            // A failed write, such as to a full disk, leaves the stream in a failed state, so the
            // exit status is then 1.
            return std::cout.flush() ? 0 : 1;
        case Mode::version:
            std::cout << "remote-host " << rh::kVersion << '\n';
            return std::cout.flush() ? 0 : 1;
        case Mode::selfTest:
            // The success line is printed inside the callable, after the test returns, so a
            // throwing test never prints it.
            return diagnostic("Self-test failed: ", [] {
                rh::selfTest();
                std::cout << "V2 self-test passed: identity, PBKDF2, HMAC, replay guards, coordinates, keymaps, "
                             "UTF-16, H.264 encoding, AVCC packets and cumulative credits."
                          << std::endl;
            });
        case Mode::videoFixture:
            return diagnostic("Synthetic video fixture failed: ", [&] {
                // The path is made absolute inside the callable, so a filesystem error there is
                // also reported with the prefix.
                rh::videoEncodingSelfTest(std::filesystem::absolute(commandLine.path));
            });
        case Mode::protocolSelfTest:
            return diagnostic("Synthetic protocol test failed: ", [&] { rh::protocolSelfTest(*commandLine.relay); });
        case Mode::windowed:
        case Mode::preview:
            return rh::runWindowedHost(argc, argv, commandLine);
    }
    return 1;
}
