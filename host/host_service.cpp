/*
 * Drives the shared desktop's service as a state machine held in `status_`. An attempt obtains the
 * desktop, waits until its access is settled and opens the relay connection, whose reports then
 * feed one client session at a time. Connection and session call back through their delegate
 * interfaces, and those reports move the status on, mostly through `enter`. A lost transport leads
 * to a timed new attempt with the desktop kept, while a stop lets the desktop go too. Several
 * paths write `status_.state` before tearing down, because `endPairing` reads it to decide whether
 * to announce an ended pairing.
 */
#include "host/host_service.h"

#include "identity/security_tools.h"
#include "protocol/messages.h"
#include "texts/owner_texts.h"

namespace rh {
namespace {

std::string words(Text which) {
    return std::string(text(which));
}

}  // namespace

HostService::HostService(Platform platform, const std::optional<Credentials>& credentials,
                         const OwnerSwitches& switches, Changed changed)
    : platform_(platform),
      credentials_(credentials),
      switches_(switches),
      changed_(std::move(changed)),
      authenticator_(platform.state),
      ownerConsent_(platform.view) {}

HostService::~HostService() = default;

// `suspended` counts as on because the service resumes once the password is stored;
// `savingPassword` does not. The switch has no default, so a compiler that warns about unhandled
// enumerators can point out a newly added state.
bool HostService::on() const {
    switch (status_.state) {
        case ServiceState::suspended:
        case ServiceState::connecting:
        case ServiceState::reconnecting:
        case ServiceState::waiting:
        case ServiceState::online:
            return true;
        case ServiceState::off:
        case ServiceState::savingPassword:
        case ServiceState::quitting:
            return false;
    }
    return false;
}

// Two states mean that a password is being stored, and they differ in what follows:
// `passwordSaved` reconnects from `suspended` but goes to off from `savingPassword`. A stop during
// `suspended` turns the first into the second, so the later save no longer restarts the service.
bool HostService::savingPassword() const {
    return status_.state == ServiceState::savingPassword || status_.state == ServiceState::suspended;
}

void HostService::enter(ServiceState state, StatusLine line, const std::string& text, int delay) {
    // The whole status is replaced, so nothing lingers from the previous step: a note set by
    // `explain` goes, and a delay shown while waiting is back at 0 once the next attempt enters.
    status_ = {state, line, text, delay, std::nullopt};
    changed_();
}

void HostService::explain(const std::string& note) {
    status_.note = note;
    changed_();
}

void HostService::start(const RelayAddress& relay) {
    // Only off may start. A second start would drop a connection in use, and one during
    // `savingPassword` would connect before the new record is settled.
    if (status_.state != ServiceState::off) return;
    relay_ = relay;
    schedule_.reset();
    attempt();
}

void HostService::stopService(StatusLine why, const std::string& text, bool persist) {
    // Quitting is final: a late failure report must not turn it back into off, from which `start`
    // would work again.
    if (status_.state == ServiceState::quitting) return;
    // The status changes first: what the teardown reports must find the service stopped. While
    // the password is stored the service stays in that state; the record's arrival ends it.
    status_ = {savingPassword() ? ServiceState::savingPassword : ServiceState::off, why, text};
    if (persist) platform_.prefs.setBool(PrefKey::service, false);
    // The session was handed `*captures_` and the desktop's events, so it has to end here, before
    // `releaseDesktop` takes those away.
    disconnect();
    releaseDesktop();
    changed_();
}

void HostService::quit() {
    // Not stored: a service that was on when the program quit starts again at the next launch.
    status_.state = ServiceState::quitting;
    // With the state already `quitting`, `on()` is false, so a transport failure reported from
    // here on schedules no new attempt.
    disconnect();
    releaseDesktop();
}

void HostService::passwordStarted() {
    // Worked out before the state changes, since `on()` reads it: online becomes `suspended`, off
    // becomes `savingPassword`. `enter` follows the disconnect, so the owner's side is told once
    // the connection is gone.
    const ServiceState next = on() ? ServiceState::suspended : ServiceState::savingPassword;
    status_.state = next;
    disconnect();
    enter(next, StatusLine::savingPassword);
}

void HostService::passwordSaved() {
    if (status_.state == ServiceState::suspended) {
        // `start` accepts nothing but off, so the state passes through it without a call to
        // `changed_`.
        status_.state = ServiceState::off;
        start(relay_);
    } else if (status_.state == ServiceState::savingPassword) {
        enter(ServiceState::off, StatusLine::passwordSaved);
    }
}

void HostService::passwordFailed(const std::string& failure) {
    if (!savingPassword()) return;
    // Needed before the call: `stopService` stays in `savingPassword` for as long as
    // `savingPassword()` holds, and no saved record would come to end it.
    status_.state = ServiceState::off;
    stopService(StatusLine::passwordUnchanged, failure, true);
}

void HostService::attempt() {
    disconnect();
    enter(schedule_.retrying() ? ServiceState::reconnecting : ServiceState::connecting, StatusLine::connecting);
    // Created only when missing, so a retry or a password change goes on with the desktop already
    // held.
    if (!desktop_) {
        desktop_ = platform_.desktops.create();
        captures_ = platform_.pipelines.forDesktop(*desktop_);
        // Posted: the desktop reports from inside itself, and may be let go in answer.
        const auto changed = lifetime_.bind([this] { desktopAccessChanged(); });
        desktop_->watchAccess([this, changed] { platform_.loop.post(changed); });
        // Access settled before the watch was set, such as `unavailable`, is picked up by one
        // posted check. Posting also lets this attempt finish before `stopService` can reset
        // `desktop_` under it.
        if (desktop_->access() != DesktopAccess::granted) platform_.loop.post(changed);
    }
    // Controllers are let in once there is something to share: a desktop whose dialog is still
    // open registers with the relay when the owner allows it.
    if (desktop_->access() == DesktopAccess::asking) return;
    RelayConnection::Settings settings{relay_, credentials_->key, SecurityTools::deviceID(credentials_->key),
                                       protocol::helloName(platform_.computerName.name())};
    connection_ = std::make_unique<RelayConnection>(platform_.loop, platform_.sockets, std::move(settings),
                                                    static_cast<RelayConnection::Delegate&>(*this));
}

// The pairing ends before the connection is reset, because the session refers to that connection
// and its last messages go through it. `attempt` calls this first, so two connections or two
// pending timers never overlap.
void HostService::disconnect() {
    reconnectTimer_.reset();
    endPairing(false);
    connection_.reset();
}

void HostService::releaseDesktop() {
    captures_.reset();
    desktop_.reset();
}

void HostService::desktopAccessChanged() {
    // A posted report can run after the desktop was released. Otherwise the access is read afresh,
    // so several queued reports act on the current value.
    if (!desktop_) return;
    switch (desktop_->access()) {
        case DesktopAccess::granted:
            // Connecting without a connection means that `attempt` stopped at an open dialog. The
            // second call finds the desktop in place and granted, and goes on to the relay.
            if ((status_.state == ServiceState::connecting || status_.state == ServiceState::reconnecting) &&
                !connection_) {
                return attempt();
            }
            return changed_();
        case DesktopAccess::asking:
            return changed_();
        case DesktopAccess::refused:
            // Not stored: the next start of the service (or of the program) asks again.
            return stopService(StatusLine::stopped, words(Text::desktopRefused));
        case DesktopAccess::failed:
            return stopService(StatusLine::stopped, format(Text::desktopFailed, {desktop_->failure()}));
        case DesktopAccess::unavailable:
            return stopService(StatusLine::stopped, words(Text::desktopNoPortal));
    }
}

std::optional<DesktopNote> HostService::desktopNote() const {
    if (!desktop_ || !desktop_->asksOwner()) return std::nullopt;
    return DesktopNote{desktop_->kind(), desktop_->access(), desktop_->remembersAccess()};
}

void HostService::transportFailed(const std::string& reason) {
    // `suspended` is on, yet it must wait for the new record, so no retry is scheduled for it.
    if (!on() || status_.state == ServiceState::suspended) return;
    disconnect();
    const int delay = schedule_.next();
    enter(ServiceState::waiting, StatusLine::reconnectNotice, reason, delay);
    reconnectTimer_ = platform_.loop.schedule(delay, false, lifetime_.bind([this] {
        if (status_.state == ServiceState::waiting) attempt();
    }));
}

void HostService::protocolStop(const std::string& text) {
    stopService(StatusLine::serviceError, text, true);
}

void HostService::registered() {
    // Registration clears the backoff, not the mere opening of a connection: a relay that connects
    // but never registers keeps advancing the schedule.
    schedule_.reset();
    enter(ServiceState::online, StatusLine::registered);
}

void HostService::offerReceived(const protocol::OfferMessage& message) {
    // One controller at a time: an offer that arrives during a session is dropped without an
    // answer.
    if (!connection_->registered() || session_) return;
    if (!authenticator_.fresh(message.nonce)) return;
    if (!credentials_ || !credentials_->salt) return;
    // Reached only after the checks above, so an offer dropped for a missing salt does not count
    // as challenged.
    authenticator_.challenged(message.nonce);
    ClientSession::Environment environment{platform_.loop,
                                           *connection_,
                                           *captures_,
                                           desktop_->events(),
                                           platform_.permissions,
                                           inputRate_,
                                           static_cast<ClientSession::Owner&>(*this)};
    session_ = std::make_unique<ClientSession>(environment, message.offer, message.nonce);
    session_->challenge(*credentials_->salt, authenticator_.challengeDelay());
}

void HostService::authenticateReceived(const protocol::AuthenticateMessage& message) {
    if (!session_) return;
    // The consent path is picked when the proof arrives, not at the offer, so a switch changed in
    // between counts. Control is passed as a function and read at each call, not fixed now.
    ConsentPrompter& prompter = switches_.unattended() ? static_cast<ConsentPrompter&>(unattendedConsent_)
                                                       : static_cast<ConsentPrompter&>(ownerConsent_);
    session_->authenticate(message, authenticator_, credentials_, prompter,
                           [this] { return switches_.control(); });
}

void HostService::acceptedReceived(const protocol::AcceptedMessage& message) {
    if (session_) session_->accepted(message);
}

void HostService::frameAckReceived(const std::string& offer, std::uint64_t sequence) {
    if (session_) session_->frameAcknowledged(offer, sequence);
}

void HostService::inputReceived(const protocol::InputMessage& message) {
    if (session_) session_->input(message);
}

void HostService::pairingGone(const std::string& offer) {
    // The relay names the pairing that went away. A notice naming an earlier offer can arrive
    // after the next pairing began; only the name tells them apart, no object's lifetime can.
    if (session_ && session_->offer() == offer) endPairing(false);
}

void HostService::endPairing(bool notify) {
    if (session_) {
        // The refusal and the purge first, while the relay still knows the pairing; the rest
        // (deadline, capture, held input, the owner's question) ends with the session.
        auto ending = std::move(session_);
        // `session_` is already empty here, so a call back into `endPairing` cannot finish the
        // same session twice.
        ending->finish(notify);
    } else if (connection_) {
        connection_->purgeMedia();
    }
    if (status_.state == ServiceState::online && connection_ && connection_->registered()) {
        enter(ServiceState::online, StatusLine::pairingEnded);
    }
}

void HostService::phaseChanged(ClientSession::Phase phase, bool control) {
    switch (phase) {
        case ClientSession::Phase::offered:
            return;
        case ClientSession::Phase::challenged:
            return enter(ServiceState::online, StatusLine::verifying);
        case ClientSession::Phase::awaitingConsent:
            return enter(ServiceState::online, StatusLine::awaitingOwner);
        case ClientSession::Phase::consented:
            return enter(ServiceState::online, StatusLine::establishing);
        case ClientSession::Phase::connected:
            return enter(ServiceState::online,
                         control ? StatusLine::sharingWithControl : StatusLine::sharingViewOnly);
    }
}

void HostService::pairingTimedOut() {
    endPairing(true);
    // `endPairing` may just have entered `pairingEnded`; entering again afterwards leaves the
    // owner reading the actual reason.
    enter(ServiceState::online, StatusLine::pairingTimedOut);
}

void HostService::pairingFailed(const std::string& text) {
    if (!session_) return;
    // Sent first, because the message needs the session's offer and the connection. The controller
    // has then been told, hence `false` below.
    connection_->send(protocol::pairingError(session_->offer()));
    endPairing(false);
    enter(ServiceState::online, StatusLine::pairingFailed, text);
}

}  // namespace rh
