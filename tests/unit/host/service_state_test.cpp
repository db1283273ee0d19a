// The owner's status rendered from the service's state: every title, the detail lines with their
// pieces, the failed-proof count only while the service waits for controllers, the desktop's note.
#include "host/service_state.h"

#include <gtest/gtest.h>

#include "tests/support/owner_text.h"

namespace rh::test {
namespace {

// Covers the choice of title and main line by themselves; the additions that can follow the line
// have their own test below.
TEST(RenderStatus, EachStateAndLineGivesItsTitleAndDetail) {
    using S = ServiceState;
    using L = StatusLine;
    // Text handed in by the caller must come out unchanged; being non-ASCII and unlike the fixed
    // texts, it is easy to tell from them.
    const std::string why = "原因";
    struct Case {
        // Filled by position: state, line, reason, reconnect delay in seconds, note. Trailing
        // members may be left out, but a row with a note has to spell out an empty reason and a
        // zero delay to reach it, as in {S::online, L::verifying, {}, 0, why}.
        ServiceStatus status;
        Text title;
        std::string detail;
    };
    // Neither state nor line fixes the title alone. The line separates the titles under off and
    // online, while the same connecting line reads as connecting or reconnecting depending on the
    // state. For the waiting row, the reason and the delay of 15 are both formatted into the
    // notice, the number as "15".
    const Case cases[] = {
        {{S::off, L::initial}, Text::titlePaused, T(Text::initialState)},
        {{S::off, L::pausedByOwner}, Text::titlePaused, T(Text::pausedByOwner)},
        {{S::off, L::setPasswordFirst}, Text::titlePaused, T(Text::setPasswordFirst)},
        {{S::off, L::passwordSaved}, Text::titlePaused, T(Text::passwordSaved)},
        {{S::off, L::stopped, why}, Text::titlePaused, why},
        {{S::off, L::passwordUnchanged, why}, Text::titlePasswordUnchanged, why},
        {{S::off, L::keyringError, why}, Text::titleKeyringError, why},
        {{S::off, L::serviceError, why}, Text::titleServiceError, why},
        {{S::savingPassword, L::savingPassword}, Text::titleSavingPassword, T(Text::savingPassword)},
        {{S::suspended, L::savingPassword}, Text::titleSavingPassword, T(Text::savingPassword)},
        // Stopped while the password is stored: the title says why it stopped, as when off.
        {{S::savingPassword, L::pausedByOwner}, Text::titlePaused, T(Text::pausedByOwner)},
        {{S::savingPassword, L::setPasswordFirst}, Text::titlePaused, T(Text::setPasswordFirst)},
        {{S::connecting, L::connecting}, Text::titleConnecting, T(Text::connectingToRelay)},
        {{S::reconnecting, L::connecting}, Text::titleReconnecting, T(Text::connectingToRelay)},
        {{S::waiting, L::reconnectNotice, why, 15}, Text::titleReconnecting,
         format(Text::reconnectNotice, {why, "15"})},
        {{S::online, L::registered}, Text::titleOnline, T(Text::registered)},
        {{S::online, L::pairingEnded}, Text::titleOnline, T(Text::pairingEnded)},
        {{S::online, L::pairingTimedOut}, Text::titleOnline, T(Text::pairingTimedOut)},
        {{S::online, L::pairingFailed, why}, Text::titleOnline, why},
        {{S::online, L::verifying}, Text::titleVerifying, T(Text::verifying)},
        {{S::online, L::awaitingOwner}, Text::titleAwaitingOwner, T(Text::awaitingOwner)},
        {{S::online, L::establishing}, Text::titleEstablishing, T(Text::establishing)},
        {{S::online, L::sharingWithControl}, Text::titleConnected, T(Text::sharingWithControl)},
        {{S::online, L::sharingViewOnly}, Text::titleConnected, T(Text::sharingViewOnly)},
        // A note stands in for the line under the same title.
        {{S::online, L::verifying, {}, 0, why}, Text::titleVerifying, why},
        {{S::connecting, L::connecting, {}, 0, why}, Text::titleConnecting, why},
    };
    for (const auto& c : cases) {
        // The assertions sit in a loop, so the trace says which row failed. Rows that differ just
        // by a note print the same pair, and their expected detail tells them apart.
        SCOPED_TRACE(::testing::Message() << c.status.state << " / " << c.status.line);
        // Zero failures and no desktop keep both additions out, so the detail can be compared with
        // the bare line.
        const OwnerStatus owner = renderStatus(c.status, 0, std::nullopt);
        EXPECT_EQ(owner.title, T(c.title));
        EXPECT_EQ(owner.detail, c.detail);
    }
}

// Being online is not enough for the count to appear: it follows registered, verifying and a
// timed-out pairing, but is dropped once the owner is being asked or the screen is shared.
TEST(RenderStatus, FailedProofsCountOnlyWhileWaitingForControllersAndTheDesktopNoteComesLast) {
    using S = ServiceState;
    using L = StatusLine;
    // Must agree with the 3 passed to renderStatus in the loop below.
    const std::string failures = format(Text::failedProofsNote, {"3"});
    const std::string granted = format(Text::desktopGranted, {"Wayland"});
    struct Case {
        ServiceStatus status;
        // The note's last member tells whether the grant is remembered. False adds a sentence when
        // access is granted, but nothing while the dialog is open or after a refusal.
        std::optional<DesktopNote> desktop;
        std::string detail;
    };
    // The pieces are joined in a fixed order: line, failure count, desktop text, not-remembered
    // sentence. The row for a registered service with a grant that is not remembered has all four;
    // the refused row stops after the count.
    const Case cases[] = {
        {{S::online, L::registered}, std::nullopt, T(Text::registered) + failures},
        {{S::online, L::verifying}, std::nullopt, T(Text::verifying) + failures},
        {{S::online, L::pairingTimedOut}, std::nullopt, T(Text::pairingTimedOut) + failures},
        {{S::online, L::awaitingOwner}, std::nullopt, T(Text::awaitingOwner)},
        {{S::online, L::sharingViewOnly}, std::nullopt, T(Text::sharingViewOnly)},
        {{S::connecting, L::connecting}, std::nullopt, T(Text::connectingToRelay)},
        {{S::off, L::pausedByOwner}, std::nullopt, T(Text::pausedByOwner)},
        {{S::connecting, L::connecting},
         DesktopNote{"Wayland", DesktopAccess::asking, false},
         T(Text::connectingToRelay) + format(Text::desktopAsking, {"Wayland"})},
        {{S::online, L::registered},
         DesktopNote{"Wayland", DesktopAccess::granted, true},
         T(Text::registered) + failures + granted},
        {{S::online, L::registered},
         DesktopNote{"Wayland", DesktopAccess::granted, false},
         T(Text::registered) + failures + granted + T(Text::desktopNotRemembered)},
        {{S::online, L::registered}, DesktopNote{"Wayland", DesktopAccess::refused, false},
         T(Text::registered) + failures},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status.state << " / " << c.status.line);
        EXPECT_EQ(renderStatus(c.status, 3, c.desktop).detail, c.detail);
    }
}

}  // namespace
}  // namespace rh::test
