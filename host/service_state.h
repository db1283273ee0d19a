#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/desktop_environment.h"

namespace rh {

// Where the service stands. Exactly one at a time; the owner's switch shows "pause" in the states
// from `suspended` to `online`.
enum class ServiceState {
    off,             // nothing runs; the owner may start the service
    savingPassword,  // a new password is being stored while the service is off (or stopped meanwhile)
    suspended,       // the same while the service is on: the relay connection waits for the record
    connecting,      // the desktop, then a relay connection, are starting (first attempt)
    reconnecting,    // the same after a failure
    waiting,         // a connection failed; the next attempt waits out its delay
    online,          // registered with the relay; a controller may pair
    quitting,        // the program ends; nothing starts any more
};

const char* toString(ServiceState state);
std::ostream& operator<<(std::ostream& out, ServiceState state);

// What the status line says about the latest step; together with the state it decides the title.
enum class StatusLine {
    initial,
    pausedByOwner,
    setPasswordFirst,
    passwordSaved,
    stopped,            // paused; `text` says why (relay.conf, the desktop)
    passwordUnchanged,  // `text` is the failure
    keyringError,       // `text` is the failure
    serviceError,       // `text` is the protocol fault
    savingPassword,
    connecting,
    reconnectNotice,  // `text` is the connection's failure, `delay` the wait
    registered,
    pairingEnded,
    pairingTimedOut,
    pairingFailed,  // `text` is the failure
    verifying,
    awaitingOwner,
    establishing,
    sharingWithControl,
    sharingViewOnly,
};

const char* toString(StatusLine line);
std::ostream& operator<<(std::ostream& out, StatusLine line);

// The service as a value: its state and what the owner reads about it.
struct ServiceStatus {
    ServiceState state = ServiceState::off;
    StatusLine line = StatusLine::initial;
    std::string text;
    int delay = 0;
    // A line the owner's last action asked for (a refused password, a switch that could not
    // change); it stands under the title until the next step.
    std::optional<std::string> note;
    bool operator==(const ServiceStatus&) const = default;
};

// What the status tells about a desktop that asks its owner before it is shared.
struct DesktopNote {
    std::string kind;
    DesktopAccess access = DesktopAccess::asking;
    bool remembered = false;  // the system keeps the answer for the next run
};

// The owner's status: the title goes to the tray and the menu, the detail to the window.
struct OwnerStatus {
    std::string title;
    std::string detail;
    bool operator==(const OwnerStatus&) const = default;
};

// Renders `status` as the owner reads it. While the service waits for controllers the detail
// counts the proofs that failed since the last valid one; `desktop` adds where its access stands.
OwnerStatus renderStatus(const ServiceStatus& status, int failedProofs, const std::optional<DesktopNote>& desktop);

}  // namespace rh
