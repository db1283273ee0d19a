/*
 * Ties the diagnostic runs to the x264 encoder and the Beast WebSocket transport and prints to
 * standard output; failures leave as exceptions.
 */
#include "diagnostics/modes.h"

#include <iostream>

#include "diagnostics/protocol_self_test.h"
#include "diagnostics/self_test.h"
#include "diagnostics/video_fixture.h"
#include "texts/host_error.h"
#include "platform/linux/net/beast_websocket.h"
#include "platform/linux/codec/x264_session.h"

namespace rh {

void selfTest() {
    // Throws at the first mismatch, so the encode below starts only once the checks have held.
    runSelfTestChecks();
    // The last step: a synthetic encode that writes nothing.
    videoEncodingSelfTest(std::nullopt);
}

void videoEncodingSelfTest(const std::optional<std::filesystem::path>& destination) {
    X264SessionFactory sessions;
    std::cout << runVideoFixture(sessions, destination) << std::endl;
}

void protocolSelfTest(const RelayAddress& relay) {
    BeastWebSocketFactory sockets;
    runProtocolSelfTest(relay, sockets, std::cout);
}

}  // namespace rh
