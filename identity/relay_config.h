#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "identity/security_tools.h"
#include "platform/system_files.h"

namespace rh {

// Where the administrator names the relay of every host on the machine. Fixed: redirecting the
// screen elsewhere is the administrator's decision, so no option or variable may point the
// program at another file.
inline constexpr const char* relayConfigPath = "/etc/remote-host/relay.conf";

// A line of the relay settings that cannot be used: its number (from 1) and the owner-facing
// reason.
struct RelayConfigError {
    int line = 0;
    std::string reason;
    bool operator==(const RelayConfigError&) const = default;
};

// What the settings say: the relay they name (with the CA file's certificates as extra trust
// anchors), nothing when they name none, or the first line that cannot be used.
struct RelayConfig {
    std::optional<RelayAddress> relay;
    std::optional<RelayConfigError> error;
};

// Parses the text of relay.conf: `key = value` lines, blank lines and lines starting with '#'.
// Keys: `url` (wss://host[:port]/browser/v2/socket, or ws://127.0.0.1:port/browser/v2/socket for
// a relay on this machine) and `ca-file` (an absolute path to PEM certificates, read through
// `readFile`). A key given twice, an unknown key or a value that breaks its rule is an error.
RelayConfig parseRelayConfig(std::string_view text, const std::function<FileRead(const std::string&)>& readFile);

// Reads and parses relayConfigPath. A missing file names no relay; a file that cannot be read
// is an error of line 0, with a reason naming the file.
RelayConfig readRelayConfig(SystemFiles& files);

// The owner-facing text of `error`: the file, the line and the reason.
std::string describe(const RelayConfigError& error);

// The controller page for `deviceId` on `relay`: the same host and port over https (http for a
// plain relay), e.g. https://relay.example.org/?device=1234567890.
std::string controllerPage(const RelayAddress& relay, std::string_view deviceId);

// Whether `pem` holds at least one PEM certificate and nothing that fails to parse as one.
bool holdsPemCertificates(std::string_view pem);

}  // namespace rh
