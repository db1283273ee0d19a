/*
 * Turns a service status value into the title and detail the owner reads, and the two status
 * enumerations into names for streams. renderStatus picks the title from state and line together,
 * takes the detail from the note or the line, and then appends the count of failed proofs and the
 * desktop's access, in that order. The functions work on their arguments alone and keep no state.
 * A title stays a Text identifier until the end, so decisions compare identifiers and not wording.
 */
#include "host/service_state.h"

#include "texts/owner_texts.h"

namespace rh {
namespace {

std::string words(Text which) {
    return std::string(text(which));
}

// The title of a service that does not run.
Text stoppedTitle(StatusLine line) {
    // Lines other than the three failures share the paused title, among them initial,
    // pausedByOwner and stopped. Because of the default, a newly added StatusLine lands there
    // silently.
    switch (line) {
        case StatusLine::passwordUnchanged: return Text::titlePasswordUnchanged;
        case StatusLine::keyringError: return Text::titleKeyringError;
        case StatusLine::serviceError: return Text::titleServiceError;
        default: return Text::titlePaused;
    }
}

Text title(const ServiceStatus& status) {
    // No default here, so a compiler that checks enum switches can report a state left out. The
    // return after the switch serves values outside the enumerators.
    switch (status.state) {
        case ServiceState::off:
        case ServiceState::quitting: return stoppedTitle(status.line);
        // In these two states the line decides. State savingPassword with line keyringError gives
        // titleKeyringError, while state suspended with line savingPassword gives
        // titleSavingPassword.
        case ServiceState::savingPassword:
        case ServiceState::suspended:
            // A service stopped while the password is stored says why it stopped.
            return status.line == StatusLine::savingPassword ? Text::titleSavingPassword : stoppedTitle(status.line);
        case ServiceState::connecting: return Text::titleConnecting;
        case ServiceState::reconnecting:
        case ServiceState::waiting: return Text::titleReconnecting;
        case ServiceState::online:
            // registered and the three pairing outcomes (ended, timed out, failed) reach
            // titleOnline through the default. renderStatus depends on that title to decide
            // whether failed proofs are mentioned.
            switch (status.line) {
                case StatusLine::verifying: return Text::titleVerifying;
                case StatusLine::awaitingOwner: return Text::titleAwaitingOwner;
                case StatusLine::establishing: return Text::titleEstablishing;
                case StatusLine::sharingWithControl:
                case StatusLine::sharingViewOnly: return Text::titleConnected;
                default: return Text::titleOnline;
            }
    }
    return Text::titlePaused;
}

std::string detail(const ServiceStatus& status) {
    // A note replaces the line's own text completely, but leaves the title alone. The test is for
    // presence, so a note holding an empty string still wins and gives an empty detail.
    if (status.note) return *status.note;
    switch (status.line) {
        case StatusLine::initial: return words(Text::initialState);
        case StatusLine::pausedByOwner: return words(Text::pausedByOwner);
        case StatusLine::setPasswordFirst: return words(Text::setPasswordFirst);
        case StatusLine::passwordSaved: return words(Text::passwordSaved);
        case StatusLine::savingPassword: return words(Text::savingPassword);
        case StatusLine::connecting: return words(Text::connectingToRelay);
        case StatusLine::reconnectNotice:
            // The failure goes first and the delay second; the template has to take them in this
            // order.
            return format(Text::reconnectNotice, {status.text, std::to_string(status.delay)});
        case StatusLine::registered: return words(Text::registered);
        case StatusLine::pairingEnded: return words(Text::pairingEnded);
        case StatusLine::pairingTimedOut: return words(Text::pairingTimedOut);
        case StatusLine::verifying: return words(Text::verifying);
        case StatusLine::awaitingOwner: return words(Text::awaitingOwner);
        case StatusLine::establishing: return words(Text::establishing);
        case StatusLine::sharingWithControl: return words(Text::sharingWithControl);
        case StatusLine::sharingViewOnly: return words(Text::sharingViewOnly);
        // These lines have no fixed wording here: the detail is whatever text the status carries,
        // and an empty text gives an empty detail.
        case StatusLine::stopped:
        case StatusLine::passwordUnchanged:
        case StatusLine::keyringError:
        case StatusLine::serviceError:
        case StatusLine::pairingFailed: return status.text;
    }
    return status.text;
}

// Gives an empty string when there is no note, or when its access is neither asking nor granted,
// so the caller can append the result without a check.
std::string desktopLine(const std::optional<DesktopNote>& desktop) {
    if (!desktop) return {};
    switch (desktop->access) {
        case DesktopAccess::asking:
            return format(Text::desktopAsking, {desktop->kind});
        case DesktopAccess::granted:
            // The second text follows directly with no separator added, so any space between the
            // sentences has to come from the texts themselves.
            return format(Text::desktopGranted, {desktop->kind}) +
                   (desktop->remembered ? std::string() : words(Text::desktopNotRemembered));
        default:
            return {};
    }
}

}  // namespace

OwnerStatus renderStatus(const ServiceStatus& status, int failedProofs, const std::optional<DesktopNote>& desktop) {
    const Text heading = title(status);
    OwnerStatus owner{words(heading), detail(status)};
    // The count depends on the heading, not on the state. With failedProofs at 3, an online
    // service whose line is pairingEnded shows it, but one at awaitingOwner does not, as its
    // heading is titleAwaitingOwner. Zero adds nothing.
    if (failedProofs > 0 && (heading == Text::titleOnline || heading == Text::titleVerifying)) {
        owner.detail += format(Text::failedProofsNote, {std::to_string(failedProofs)});
    }
    owner.detail += desktopLine(desktop);
    return owner;
}

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. A
// value outside the enumerators gives "?".
const char* toString(ServiceState state) {
    switch (state) {
        case ServiceState::off: return "off";
        case ServiceState::savingPassword: return "savingPassword";
        case ServiceState::suspended: return "suspended";
        case ServiceState::connecting: return "connecting";
        case ServiceState::reconnecting: return "reconnecting";
        case ServiceState::waiting: return "waiting";
        case ServiceState::online: return "online";
        case ServiceState::quitting: return "quitting";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, ServiceState state) {
    return out << toString(state);
}

// Some names, such as "connecting" and "savingPassword", also belong to ServiceState, so output
// that prints both values should say which is which.
const char* toString(StatusLine line) {
    switch (line) {
        case StatusLine::initial: return "initial";
        case StatusLine::pausedByOwner: return "pausedByOwner";
        case StatusLine::setPasswordFirst: return "setPasswordFirst";
        case StatusLine::passwordSaved: return "passwordSaved";
        case StatusLine::stopped: return "stopped";
        case StatusLine::passwordUnchanged: return "passwordUnchanged";
        case StatusLine::keyringError: return "keyringError";
        case StatusLine::serviceError: return "serviceError";
        case StatusLine::savingPassword: return "savingPassword";
        case StatusLine::connecting: return "connecting";
        case StatusLine::reconnectNotice: return "reconnectNotice";
        case StatusLine::registered: return "registered";
        case StatusLine::pairingEnded: return "pairingEnded";
        case StatusLine::pairingTimedOut: return "pairingTimedOut";
        case StatusLine::pairingFailed: return "pairingFailed";
        case StatusLine::verifying: return "verifying";
        case StatusLine::awaitingOwner: return "awaitingOwner";
        case StatusLine::establishing: return "establishing";
        case StatusLine::sharingWithControl: return "sharingWithControl";
        case StatusLine::sharingViewOnly: return "sharingViewOnly";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, StatusLine line) {
    return out << toString(line);
}

}  // namespace rh
