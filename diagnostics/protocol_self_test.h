#pragma once

#include <ostream>

#include "identity/security_tools.h"
#include "platform/websocket.h"

namespace rh {

// The synthetic host the loopback protocol test runs: a fixed identity that is never stored, and
// the password a test controller proves.
namespace SyntheticHost {
inline constexpr const char* keyPiece = "5a";
inline constexpr std::uint8_t saltByte = 0x3c;
inline constexpr const char* password = "lanzhou-测试-probes";
inline constexpr const char* name = "SYNTHETIC TEST · NO DESKTOP";
}  // namespace SyntheticHost

// Runs the host's side of one registration, proof, consent, acceptance and input exchange against
// a loopback relay, printing its progress lines to `out`. Throws HostError (or the transport's
// error) on the first thing that does not fit; always closes the connection with 1000.
void runProtocolSelfTest(const RelayAddress& relay, WebSocketFactory& sockets, std::ostream& out,
                         double deadlineSeconds = 60);

}  // namespace rh
