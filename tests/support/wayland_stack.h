#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/keyring.h"
#include "tests/support/processes.h"

namespace rh::test {

// A headless GNOME desktop on Wayland for integration tests, in a private runtime directory and
// D-Bus session: mutter with one virtual monitor and no X11, PipeWire with WirePlumber, and the
// desktop portal (with its GNOME back end) activated on that bus. Everything it started is ended
// when it goes. Throws std::runtime_error, saying which piece, when the stack cannot start.
class WaylandStack {
public:
    // With `keyring`, a gnome-keyring-daemon (PrivateKeyring) serves the session bus, started
    // before anything on the bus could ask for another.
    explicit WaylandStack(int width = 1920, int height = 1080, bool keyring = false);
    ~WaylandStack();
    WaylandStack(const WaylandStack&) = delete;
    WaylandStack& operator=(const WaylandStack&) = delete;

    // The variables a client of this desktop needs: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
    // WAYLAND_DISPLAY, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, and private XDG_*_HOME folders.
    const std::map<std::string, std::string>& environment() const { return env_; }
    const std::string& busAddress() const { return bus_.address(); }

    // The `version` property of a portal interface ("RemoteDesktop", "ScreenCast"); nothing when
    // the portal does not offer it.
    std::optional<std::uint32_t> portalVersion(const std::string& interface) const;

    // The keyring asked for at construction.
    PrivateKeyring& keyring() { return *keyring_; }

    // The compositor's and PipeWire's processes (mutter, pipewire, wireplumber), whose CPU is the
    // desktop's share of a screen cast.
    std::vector<pid_t> desktopProcesses() const;

    // How many remote desktop sessions the compositor holds (the portal's among them).
    int remoteDesktopSessions() const;

    // Answers the portal's screen sharing or remote desktop dialog as its user would, through the
    // dialog's accessibility objects: picks the first monitor and allows remote interaction, then
    // presses "Share" (or "Cancel" when `share` is false). Waits at most `seconds` for the dialog;
    // false when none came or a control was missing.
    bool answerDialog(bool share, double seconds = 20) const;

private:
    TempDir dir_;
    PrivateSessionBus bus_;
    std::optional<PrivateKeyring> keyring_;
    std::map<std::string, std::string> env_;
    std::optional<ChildProcess> mutter_;
    std::optional<ChildProcess> pipewire_;
    std::optional<ChildProcess> wireplumber_;
};

}  // namespace rh::test
