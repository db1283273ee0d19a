#include "host/command_line.h"

#include <algorithm>

#include "host/host_error.h"

namespace rh {
namespace {

using Args = std::vector<std::string>;

bool has(const Args& args, const std::string& name) { return std::find(args.begin(), args.end(), name) != args.end(); }

// The element after the first occurrence of `name`; nothing when `name` is absent or last.
std::optional<std::string> argumentOf(const Args& args, const std::string& name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

CommandLine exitWith(int status, std::string error) {
    CommandLine result;
    result.mode = CommandLine::Mode::exit;
    result.exitStatus = status;
    result.error = std::move(error);
    return result;
}

}  // namespace

CommandLine parseCommandLine(const Args& args) {
    CommandLine result;
    if (has(args, "--self-test")) {
        result.mode = CommandLine::Mode::selfTest;
        return result;
    }
    if (has(args, "--video-fixture")) {
        auto path = argumentOf(args, "--video-fixture");
        if (!path) return exitWith(2, "Missing synthetic video-fixture path");
        result.mode = CommandLine::Mode::videoFixture;
        result.path = *path;
        return result;
    }
    if (has(args, "--protocol-self-test")) {
        auto url = argumentOf(args, "--protocol-self-test");
        if (!url) return exitWith(2, "Missing loopback protocol-test URL");
        try {
            result.relay = SecurityTools::relayOverride(*url);
        } catch (const HostError& error) {
            return exitWith(1, "Synthetic protocol test failed: " + error.message());
        }
        result.mode = CommandLine::Mode::protocolSelfTest;
        return result;
    }
    if (has(args, "--relay")) {
        auto url = argumentOf(args, "--relay");
        if (!url) return exitWith(2, "Missing --relay URL");
        try {
            result.relay = SecurityTools::relayOverride(*url);
        } catch (const HostError& error) {
            return exitWith(2, error.message());
        }
    }
    if (auto path = argumentOf(args, "--render-preview")) {
        result.mode = CommandLine::Mode::preview;
        result.path = *path;
        return result;
    }
    result.mode = CommandLine::Mode::windowed;
    return result;
}

}  // namespace rh
