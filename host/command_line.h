#pragma once

#include <optional>
#include <string>
#include <vector>

#include "identity/security_tools.h"

namespace rh {

// What the program does, decided from its arguments alone.
struct CommandLine {
    enum class Mode {
        selfTest,
        videoFixture,       // `path` is the fixture's destination as given
        protocolSelfTest,   // `relay` is the checked loopback relay
        windowed,           // `relay` replaces the default relay when present
        preview,            // `path` is the PNG destination; `relay` as for windowed
        help,               // write usageText() to stdout, exit with 0
        version,            // write "remote-host <version>" to stdout, exit with 0
        exit,               // write `error` and a line break to stderr (then usageText() when
                            // `withUsage`), exit with `exitStatus`
    };

    Mode mode = Mode::windowed;
    std::string path;
    std::optional<RelayAddress> relay;
    int exitStatus = 0;
    std::string error;
    bool withUsage = false;
};

// The first matching rule decides: --self-test; --help; --version (these three wherever they
// stand); an unknown option; --video-fixture PATH; --protocol-self-test URL; otherwise the
// windowed host with an optional --relay URL and an optional --render-preview PATH.
// `args` includes the program path and is searched as a whole; for a switch with an argument the
// first occurrence counts, and its argument is the next element whatever it is. An unknown option
// is an element that starts with "-", is none of the switches and is not a switch's argument.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text: the modes, the options, the rules above and the exit statuses.
const std::string& usageText();

}  // namespace rh
