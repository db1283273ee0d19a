#include "diagnostics/modes.h"

#include "host/host_error.h"

namespace rh {

// The modes below are not part of this build yet; they fail instead of pretending to pass.

void selfTest() { throw HostError("not available in this build"); }

void videoEncodingSelfTest(const std::optional<std::filesystem::path>&) {
    throw HostError("not available in this build");
}

void protocolSelfTest(const RelayAddress&) { throw HostError("not available in this build"); }

}  // namespace rh
