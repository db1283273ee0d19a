/*
 * Exercises the owner's three checkboxes (unattended consent, control, start at login) against
 * fakes. Turning on unattended consent, or start at login for an installed program, first opens an
 * alert, and the switch moves when the test answers it; control is decided at once by the input
 * access. The tests compare the checkbox with the stored preference or the autostart status, and
 * the recorded hooks tell whether a pairing was ended or a reason was given to the owner.
 */
#include "host/owner_switches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_platform.h"
#include "tests/support/owner_text.h"

namespace rh::test {
namespace {

using Checkbox = HostView::Checkbox;
using AutostartStatus = Permissions::AutostartStatus;

// The switches with a fake window, preferences and permissions; the hooks are recorded.
class OwnerSwitchesTest : public ::testing::Test {
protected:
    FakeHostView view;
    FakePreferences prefs;
    FakePermissions permissions;
    int pairingsEnded = 0;
    std::optional<std::string> explained;
    bool quitting = false;
    // Must stay below the members it uses: members are built in order of declaration and destroyed
    // in reverse, so the fakes and the values the hooks touch outlive it. The hooks stand in a
    // fixed order: end the pairing, explain, ask whether the program is quitting.
    OwnerSwitches switches{view, prefs, permissions,
                           {[this] { ++pairingsEnded; }, [this](const std::string& d) { explained = d; },
                            [this] { return quitting; }}};
};

TEST_F(OwnerSwitchesTest, RestoredAtLaunchFromPreferencesAccessAndAutostart) {
    struct Case {
        bool storedUnattended, storedControl, trusted;
        AutostartStatus autostart;
        bool unattended, control, storedControlAfter, startup;
    };
    // The last row shows that missing access holds back control alone: unattended consent and
    // start at login still come up on.
    const Case cases[] = {
        {false, false, true, AutostartStatus::off, false, false, false, false},
        {true, true, true, AutostartStatus::enabled, true, true, true, true},
        // Trust withdrawn since the last run: the switch comes up off and is stored off.
        {false, true, false, AutostartStatus::off, false, false, false, false},
        {true, false, false, AutostartStatus::enabled, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.storedUnattended << c.storedControl << c.trusted);
        // Fresh fakes for each row, because restore() changes the window and can change the
        // preferences.
        FakeHostView caseView;
        FakePreferences casePrefs;
        FakePermissions casePermissions;
        casePrefs.values[PrefKey::unattended] = c.storedUnattended;
        casePrefs.values[PrefKey::control] = c.storedControl;
        casePermissions.trusted = c.trusted;
        casePermissions.autostart = c.autostart;
        OwnerSwitches restored(caseView, casePrefs, casePermissions, {[] {}, [](const std::string&) {}, [] { return false; }});
        restored.restore();

        EXPECT_EQ(caseView.checkbox(Checkbox::unattended), c.unattended);
        EXPECT_EQ(caseView.checkbox(Checkbox::control), c.control);
        EXPECT_EQ(caseView.checkbox(Checkbox::startup), c.startup);
        EXPECT_EQ(casePrefs.boolValue(PrefKey::control), c.storedControlAfter);
        EXPECT_EQ(restored.unattended(), c.unattended);
        EXPECT_EQ(restored.control(), c.control);
    }
}

TEST_F(OwnerSwitchesTest, UnattendedTurnsOnOnlyAfterTheOwnerConfirms) {
    struct Case {
        int response;
        bool on;
    };
    // The response is the index of the button pressed: 1 confirms, 0 cancels, and -1 names
    // neither. The switches are kept from case to case, so the second starts with the first one's
    // "on" and must still end off.
    for (const Case c : {Case{1, true}, Case{0, false}, Case{-1, false}}) {
        switches.unattendedChanged(true);
        EXPECT_FALSE(view.checkbox(Checkbox::unattended)) << "off while the owner is asked";
        ASSERT_EQ(view.alerts.size(), 1u);
        EXPECT_EQ(view.alerts.back().alert.message, T(Text::unattendedQuestion));
        EXPECT_EQ(view.alerts.back().alert.buttons, (std::vector<std::string>{T(Text::cancel), T(Text::confirmUnattended)}));
        view.answerLast(c.response);
        EXPECT_EQ(view.checkbox(Checkbox::unattended), c.on);
        EXPECT_EQ(switches.unattended(), c.on);
        EXPECT_EQ(prefs.boolValue(PrefKey::unattended), c.on);
    }
    EXPECT_EQ(pairingsEnded, 0);

    // The last case left it off; it is turned on again so that the next call really switches
    // something off.
    switches.unattendedChanged(true);
    view.answerLast(1);
    switches.unattendedChanged(false);
    EXPECT_FALSE(view.checkbox(Checkbox::unattended));
    EXPECT_FALSE(prefs.boolValue(PrefKey::unattended));
    EXPECT_EQ(pairingsEnded, 1) << "turning it off ends the pairing";
}

TEST_F(OwnerSwitchesTest, QuittingWithAConfirmationOpenChangesNothing) {
    switches.unattendedChanged(true);
    switches.startupChanged(true);
    const int writes = prefs.writes;
    // The hook reads this when it is called, so alerts opened beforehand meet a quitting program.
    // Both get the confirming answer 1, which would otherwise turn the switches on.
    quitting = true;
    // The older alert, for unattended consent, is picked by its id; answerLast() then takes the
    // one for start at login.
    view.answer(view.alerts.front().id, 1);
    view.answerLast(1);
    EXPECT_FALSE(view.checkbox(Checkbox::unattended));
    EXPECT_FALSE(view.checkbox(Checkbox::startup));
    EXPECT_EQ(prefs.writes, writes);
    EXPECT_EQ(permissions.registrations, 0);
}

TEST_F(OwnerSwitchesTest, ControlNeedsInputAccess) {
    switches.controlChanged(true);
    EXPECT_TRUE(view.checkbox(Checkbox::control));
    EXPECT_TRUE(switches.control());
    EXPECT_EQ(pairingsEnded, 1) << "either way, the pairing ends";
    EXPECT_FALSE(explained);
    EXPECT_TRUE(prefs.boolValue(PrefKey::control));
    EXPECT_EQ(permissions.trustPrompts, 0);

    // Access is withdrawn while control is on: asking again must prompt once and take both the
    // switch and its stored value back to off.
    permissions.trusted = false;
    switches.controlChanged(true);
    EXPECT_EQ(permissions.trustPrompts, 1);
    EXPECT_FALSE(view.checkbox(Checkbox::control));
    EXPECT_FALSE(switches.control());
    EXPECT_FALSE(prefs.boolValue(PrefKey::control));
    EXPECT_EQ(explained, T(Text::controlNotAllowed));
    EXPECT_EQ(pairingsEnded, 2);
}

TEST_F(OwnerSwitchesTest, StartAtLogin) {
    struct Case {
        const char* name;
        bool installed;
        int response;
        std::optional<std::string> registerError;
        bool on;
        std::string detail;  // empty: unchanged
    };
    const Case cases[] = {
        {"not installed", false, 1, std::nullopt, false, T(Text::autostartNotInstalled)},
        {"confirmed", true, 1, std::nullopt, true, ""},
        {"cancelled", true, 0, std::nullopt, false, ""},
        {"refused", true, 1, std::string("disk full"), false, format(Text::autostartOnFailed, {"disk full"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from off, whatever registration the one before it made.
        permissions.autostart = AutostartStatus::off;
        permissions.installed = c.installed;
        permissions.registerError = c.registerError;
        explained.reset();
        switches.startupChanged(true);
        EXPECT_FALSE(view.checkbox(Checkbox::startup));
        if (c.installed) {
            ASSERT_FALSE(view.alerts.empty());
            EXPECT_EQ(view.alerts.back().alert.message, T(Text::autostartQuestion));
            view.answerLast(c.response);
        } else {
            EXPECT_TRUE(view.alerts.empty());
        }
        EXPECT_EQ(view.checkbox(Checkbox::startup), c.on);
        EXPECT_EQ(explained.value_or(""), c.detail);
    }
}

TEST_F(OwnerSwitchesTest, TurningStartAtLoginOffShowsTheActualStateOnFailure) {
    // Unregistering fails, so the status stays enabled, and the checkbox must follow that status
    // and not the owner's click.
    permissions.autostart = AutostartStatus::enabled;
    permissions.unregisterError = "permission denied";
    // No alert is answered here: turning it off acts at once, without a confirmation.
    switches.startupChanged(false);
    EXPECT_TRUE(view.checkbox(Checkbox::startup));
    EXPECT_EQ(explained, format(Text::autostartOffFailed, {"permission denied"}));

    permissions.unregisterError.reset();
    switches.startupChanged(false);
    EXPECT_FALSE(view.checkbox(Checkbox::startup));
    EXPECT_EQ(permissions.autostart, AutostartStatus::off);
}

}  // namespace
}  // namespace rh::test
