#include "diagnostics/modes.h"

#include <iostream>

#include "diagnostics/video_fixture.h"
#include "host/host_error.h"
#include "platform/linux/x264_session.h"

namespace rh {

// The self-test and the protocol test are not part of this build yet; they fail instead of
// pretending to pass.

void selfTest() { throw HostError("not available in this build"); }

void videoEncodingSelfTest(const std::optional<std::filesystem::path>& destination) {
    X264SessionFactory sessions;
    std::cout << runVideoFixture(sessions, destination) << std::endl;
}

void protocolSelfTest(const RelayAddress&) { throw HostError("not available in this build"); }

}  // namespace rh
