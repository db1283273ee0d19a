#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_loop.h"

namespace rh {

// What the session's desktop portal offers for sharing a desktop.
struct PortalOffer {
    std::uint32_t screenCastVersion = 0;     // 0: no ScreenCast interface
    std::uint32_t remoteDesktopVersion = 0;  // 0: no RemoteDesktop interface
    bool monitors = false;                   // ScreenCast can share a monitor
    bool keyboardAndPointer = false;         // RemoteDesktop can inject both
    bool metadataCursor = false;             // the cursor can come beside the pictures
    bool embeddedCursor = false;             // the cursor can be drawn into the pictures

    bool usable() const {
        return screenCastVersion > 0 && remoteDesktopVersion > 0 && monitors && keyboardAndPointer;
    }
    // RemoteDesktop keeps a grant across sessions from its version 2.
    bool persists() const { return remoteDesktopVersion >= 2; }
};

// Asks the session bus's desktop portal what it offers; nothing in it when there is no portal.
// Blocks for at most a few seconds (the bus may start the portal first).
PortalOffer probePortal();

// One remote desktop session of the desktop portal (xdg-desktop-portal's RemoteDesktop with a
// ScreenCast source): the owner's dialog, then a monitor's PipeWire stream and input injection,
// until the session goes. Everything D-Bus happens on a thread of its own, which runs a GLib
// main context; state changes reach the owner on the main loop.
class PortalSession {
public:
    enum class State { asking, ready, refused, failed, closed };

    struct Options {
        bool cursorAsMetadata = true;  // else the cursor is drawn into the pictures
        bool persist = false;          // ask the portal to remember the grant
        std::string restoreToken;      // a grant remembered before, if any
    };
    // The shared monitor, in stream coordinates.
    struct Stream {
        std::uint32_t node = 0;
        int width = 0;
        int height = 0;
    };

    // Starts asking at once. `changed` runs on the main loop after each change of state(), and
    // never after the session is destroyed.
    PortalSession(MainLoop& loop, Options options, std::function<void()> changed);
    // Closes the portal session (and a dialog still open) and waits for its thread.
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Any thread.
    State state() const;
    std::string failure() const;
    std::optional<Stream> stream() const;
    // The token of the grant the portal remembered, once ready; empty when it remembers nothing.
    std::string restoreToken() const;

    // Input, sent in order, without waiting for the portal; false unless the session is ready.
    bool pointerMotion(double x, double y);
    bool pointerMotionRelative(double dx, double dy);
    bool pointerButton(std::int32_t evdevButton, bool pressed);
    bool pointerAxisSteps(std::int32_t verticalSteps);
    bool keyboardKeycode(std::int32_t evdevKey, bool pressed);
    bool keyboardKeysym(std::uint32_t keysym, bool pressed);

    // A new connection to PipeWire that sees the session's streams. Any thread, never the
    // session's own. Throws std::runtime_error when the session is not ready or the portal refuses.
    int openPipeWireRemote();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace rh
