#pragma once

#include <functional>
#include <string>

#include "platform/host_view.h"
#include "platform/lifetime.h"
#include "platform/permissions.h"
#include "platform/preferences.h"

namespace rh {

// The owner's stored switches.
namespace PrefKey {
inline constexpr const char* service = "ownerEnabledServiceV2";
inline constexpr const char* unattended = "ownerEnabledUnattendedV2";
inline constexpr const char* control = "ownerEnabledControlV2";
}  // namespace PrefKey

// The three checkboxes of the window: unattended access, keyboard and mouse control, start at
// login. Each is confirmed, checked against the desktop's permissions, stored and restored at
// launch; while the program runs the checkboxes are the switches' values. Main thread only.
class OwnerSwitches {
public:
    struct Hooks {
        std::function<void()> endPairing;                   // with the controller told
        std::function<void(const std::string&)> explain;    // a detail line for the owner
        std::function<bool()> quitting;
    };

    OwnerSwitches(HostView& view, Preferences& prefs, Permissions& permissions, Hooks hooks);

    // At launch: the stored values, as far as the permissions still allow them.
    void restore();
    bool unattended() const { return unattended_; }
    bool control() const { return control_; }

    // The owner clicked a checkbox; `on` is its state right after the click.
    void unattendedChanged(bool on);
    void controlChanged(bool on);
    void startupChanged(bool on);

private:
    void set(HostView::Checkbox which, bool on);

    HostView& view_;
    Preferences& prefs_;
    Permissions& permissions_;
    Hooks hooks_;
    bool unattended_ = false;
    bool control_ = false;
    Lifetime lifetime_;
};

}  // namespace rh
