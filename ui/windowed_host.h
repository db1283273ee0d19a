#pragma once

#include "host/command_line.h"

namespace rh {

// Runs the windowed host (or, for the preview mode, renders its window to a PNG file) and
// answers the process's exit status.
int runWindowedHost(int argc, char** argv, const CommandLine& commandLine);

}  // namespace rh
