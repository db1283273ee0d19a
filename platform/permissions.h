#pragma once

#include <optional>
#include <string>

namespace rh {

// System permissions and the start-at-login registration.
class Permissions {
public:
    enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

    virtual ~Permissions() = default;

    // Whether the process may post input events, without asking.
    virtual bool accessibilityTrusted() const = 0;
    // The same check, letting the system show its own prompt that leads to the settings.
    virtual bool requestAccessibilityTrust() = 0;
    virtual bool screenCaptureGranted() const = 0;
    // Lets the system ask the owner for screen-capture access.
    virtual void requestScreenCaptureAccess() = 0;

    virtual LoginItemStatus loginItemStatus() const = 0;
    // Whether the program runs from an installed location, where a login item may point.
    virtual bool installedForLoginItem() const = 0;
    // Both answer the error's description on failure.
    virtual std::optional<std::string> registerLoginItem() = 0;
    virtual std::optional<std::string> unregisterLoginItem() = 0;
};

}  // namespace rh
