/*
 * Turns the owner's clicks on three checkboxes into values held in memory, on screen and in the
 * preferences. Turning a switch on takes a confirmation or a permission check, while turning one
 * off needs no question. `set` keeps member and checkbox in step; storing the preference is left
 * to the callers. Start at login has no preference here: the system's own autostart status is read
 * instead.
 */
#include "host/owner_switches.h"

#include "texts/owner_texts.h"

namespace rh {
namespace {

std::string words(Text which) { return std::string(text(which)); }

}  // namespace

OwnerSwitches::OwnerSwitches(HostView& view, Preferences& prefs, Permissions& permissions, Hooks hooks)
    : view_(view), prefs_(prefs), permissions_(permissions), hooks_(std::move(hooks)) {}

// Asks the owner nothing, since the stored values were settled in an earlier run. The startup box
// follows the system, so autostart disabled outside the program shows as off.
void OwnerSwitches::restore() {
    set(HostView::Checkbox::unattended, prefs_.boolValue(PrefKey::unattended));
    bool control = false;
    if (prefs_.boolValue(PrefKey::control)) {
        control = permissions_.inputAllowed();
        // A permission withdrawn since the last run also withdraws the stored switch.
        if (!control) prefs_.setBool(PrefKey::control, false);
    }
    set(HostView::Checkbox::control, control);
    set(HostView::Checkbox::startup, permissions_.autostartStatus() == Permissions::AutostartStatus::enabled);
}

void OwnerSwitches::unattendedChanged(bool on) {
    set(HostView::Checkbox::unattended, false);
    if (!on) {
        prefs_.setBool(PrefKey::unattended, false);
        // The running pairing may have been let in without the owner's consent, so it ends with
        // the switch.
        hooks_.endPairing();
        return;
    }
    // The switch only turns on once the owner confirms.
    view_.showWindow();
    HostView::Alert alert{words(Text::unattendedQuestion),
                          words(Text::unattendedExplanation),
                          {words(Text::cancel), words(Text::confirmUnattended)}};
    view_.presentAlert(alert, lifetime_.bind([this](int response) {
        if (hooks_.quitting()) return;
        // The response is an index into the buttons above: 0 is cancel, 1 confirms. Every other
        // value counts as a no and is stored as off.
        const bool confirmed = response == 1;
        set(HostView::Checkbox::unattended, confirmed);
        prefs_.setBool(PrefKey::unattended, confirmed);
    }));
}

void OwnerSwitches::controlChanged(bool on) {
    control_ = on;
    // Both directions end the pairing, so a controller has to pair again under the new setting.
    hooks_.endPairing();
    // The request is not waited for: without the permission the click ends as off, in the box and
    // in the preference, and the owner clicks again after granting it.
    if (on && !permissions_.inputAllowed()) {
        permissions_.requestInputAccess();
        on = false;
        hooks_.explain(words(Text::controlNotAllowed));
    }
    set(HostView::Checkbox::control, on);
    prefs_.setBool(PrefKey::control, on);
}

void OwnerSwitches::startupChanged(bool on) {
    using Status = Permissions::AutostartStatus;
    set(HostView::Checkbox::startup, false);
    if (!on) {
        if (auto error = permissions_.disableAutostart()) {
            set(HostView::Checkbox::startup, permissions_.autostartStatus() == Status::enabled);
            hooks_.explain(format(Text::autostartOffFailed, {*error}));
        }
        return;
    }
    // Checked before the question, so the owner is not asked to confirm something that cannot be
    // done.
    if (!permissions_.installedForAutostart()) {
        hooks_.explain(words(Text::autostartNotInstalled));
        return;
    }
    view_.showWindow();
    HostView::Alert alert{words(Text::autostartQuestion),
                          words(Text::autostartExplanation),
                          {words(Text::cancel), words(Text::confirmAutostart)}};
    view_.presentAlert(alert, lifetime_.bind([this](int response) {
        // The box was cleared before the question, so a cancel has nothing to undo.
        if (hooks_.quitting() || response != 1) return;
        if (auto error = permissions_.enableAutostart()) {
            set(HostView::Checkbox::startup, false);
            hooks_.explain(format(Text::autostartOnFailed, {*error}));
            return;
        }
        set(HostView::Checkbox::startup, permissions_.autostartStatus() == Status::enabled);
    }));
}

void OwnerSwitches::set(HostView::Checkbox which, bool on) {
    if (which == HostView::Checkbox::unattended) unattended_ = on;
    if (which == HostView::Checkbox::control) control_ = on;
    view_.setCheckbox(which, on);
}

}  // namespace rh
