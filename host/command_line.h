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
        exit,               // write `error` and a line break to stderr, exit with `exitStatus`
    };

    Mode mode = Mode::windowed;
    std::string path;
    std::optional<RelayAddress> relay;
    int exitStatus = 0;
    std::string error;
};

// The first matching rule decides: --self-test; --video-fixture PATH; --protocol-self-test URL;
// otherwise the windowed host with an optional --relay URL and an optional --render-preview PATH.
// `args` includes the program path and is searched as a whole; for a switch with an argument the
// first occurrence counts, and its argument is the next element whatever it is.
CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace rh
