#pragma once

#include <optional>
#include <string>

namespace rh {

// What the desktop lets the host do, and its autostart entry (start at login).
class Permissions {
public:
    enum class AutostartStatus { off, enabled };

    virtual ~Permissions() = default;

    // Whether the process may post input events, without asking.
    virtual bool inputAllowed() const = 0;
    // The same check, letting the desktop ask the owner where it asks.
    virtual bool requestInputAccess() = 0;

    virtual AutostartStatus autostartStatus() const = 0;
    // Whether the program runs from an installed location, where an autostart entry may point.
    virtual bool installedForAutostart() const = 0;
    // Both answer the error's description on failure.
    virtual std::optional<std::string> enableAutostart() = 0;
    virtual std::optional<std::string> disableAutostart() = 0;
};

}  // namespace rh
