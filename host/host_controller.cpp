#include "host/host_controller.h"

#include "protocol/messages.h"
#include "texts/host_error.h"
#include "texts/owner_texts.h"

namespace rh {
namespace {

constexpr std::size_t minimumPasswordScalars = 10;
constexpr std::size_t maximumPasswordScalars = 128;

std::string words(Text which) {
    return std::string(text(which));
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

HostController::HostController(HostPlatform platform)
    : platform_(platform),
      status_{words(Text::titlePaused), words(Text::initialState)},
      authenticator_(platform.state),
      switches_(platform.view, platform.prefs, platform.permissions,
                {[this] { endPairing(true); }, [this](const std::string& detail) { explain(detail); },
                 [this] { return quitting_; }}),
      ownerConsent_(platform.view),
      passwordJob_(platform.loop, platform.queues, platform.secrets) {}

HostController::~HostController() = default;

bool HostController::passwordReady() const {
    return credentials_ && credentials_->passwordSet();
}

void HostController::launch() {
    // The window and the tray entry come first: every later step may report through them.
    auto& view = platform_.view;
    view.makeWindow(*this);
    view.makeTrayIcon();
    windowBuilt_ = true;
    view.setStateText(status_.detail);
    view.setIdText(words(Text::deviceIdNotRead));
    view.setPasswordStateText(words(Text::passwordNotSet));
    view.setTrayIconTitle(format(Text::trayTitle, {status_.title}));
    view.setMenuStateTitle(status_.title);

    switches_.restore();
    loadIdentity();
    const bool relayUsable = loadRelay();
    refreshButtons();
    showWindow();
    if (passwordReady() && platform_.prefs.boolValue(PrefKey::service)) {
        // The stored switch stays on: once the administrator mends relay.conf, the next start
        // of the program starts the service.
        if (!relayUsable) return setState(words(Text::titlePaused), relayProblem_);
        wanted_ = true;
        connect();
    }
}

void HostController::setRelay(const RelayAddress& relay) {
    relay_ = relay;
    relayFromCommandLine_ = true;
    relayProblem_.clear();
    showRelay();
}

bool HostController::loadRelay() {
    if (!relayFromCommandLine_) {
        const RelayConfig config = readRelayConfig(platform_.files);
        if (config.error) {
            // Never another relay in its place: the one in use is the administrator's or none.
            relayProblem_ = describe(*config.error);
        } else {
            relayProblem_.clear();
            relay_ = config.relay.value_or(defaultRelayAddress());
        }
    }
    showRelay();
    return relayProblem_.empty();
}

void HostController::showRelay() {
    if (!windowBuilt_) return;
    if (!relayProblem_.empty()) {
        platform_.view.setRelayText(words(Text::relayUnusable), "—");
        return;
    }
    const std::string id = credentials_ ? SecurityTools::deviceID(credentials_->key) : std::string();
    platform_.view.setRelayText(relay_.text, controllerPage(relay_, id));
}

void HostController::terminate() {
    quitting_ = true;
    // Not stored: a service that was on when the program quit starts again at the next launch.
    wanted_ = false;
    disconnect();
    releaseDesktop();
}

void HostController::reopen() {
    showWindow();
}

void HostController::setState(const std::string& title, const std::string& detail) {
    status_ = {title, detail};
    detail_ = detail;
    // While the service waits for controllers the owner sees how many proofs failed lately.
    const int failures = authenticator_.failedProofs();
    if (failures > 0 && (title == text(Text::titleOnline) || title == text(Text::titleVerifying))) {
        status_.detail += format(Text::failedProofsNote, {std::to_string(failures)});
    }
    status_.detail += desktopNote();
    platform_.view.setStateText(status_.detail);
    platform_.view.setTrayIconTitle(format(Text::trayTitle, {title}));
    platform_.view.setMenuStateTitle(title);
    refreshButtons();
}

void HostController::refreshButtons() {
    if (!windowBuilt_) return;
    const bool ready = credentials_.has_value() && !passwordBusy_;
    HostView::Controls controls;
    controls.toggleTitle = words(wanted_ ? Text::pauseService : Text::startService);
    controls.ready = ready;
    controls.unattendedEnabled = ready && passwordReady();
    platform_.view.setControls(controls);
}

void HostController::loadIdentity() {
    try {
        credentials_ = IdentityKeyring::loadOrCreate(platform_.secrets);
    } catch (const HostError& error) {
        // The identity is never rebuilt here: the labels keep their first texts and the service
        // stays off for the rest of the run.
        credentials_.reset();
        setState(words(Text::titleKeyringError), error.message());
        return;
    }
    refreshIdentity();
}

void HostController::refreshIdentity() {
    if (!credentials_) return;
    platform_.view.setIdText(format(Text::deviceIdLine, {SecurityTools::deviceID(credentials_->key)}));
    platform_.view.setPasswordStateText(words(passwordReady() ? Text::passwordSet : Text::passwordNotSet));
}

void HostController::toggleService() {
    if (wanted_) {
        wanted_ = false;
        platform_.prefs.setBool(PrefKey::service, false);
        disconnect();
        releaseDesktop();
        setState(words(Text::titlePaused), words(Text::pausedByOwner));
    } else if (passwordReady() && !passwordBusy_) {
        // The administrator may have changed relay.conf since the last start.
        if (!loadRelay()) return setState(words(Text::titlePaused), relayProblem_);
        wanted_ = true;
        platform_.prefs.setBool(PrefKey::service, true);
        schedule_.reset();
        connect();
    } else {
        setState(words(Text::titlePaused), words(Text::setPasswordFirst));
    }
}

void HostController::connect() {
    if (!wanted_ || quitting_ || passwordBusy_ || !passwordReady() || !relayProblem_.empty()) return;
    disconnect();
    setState(words(schedule_.retrying() ? Text::titleReconnecting : Text::titleConnecting),
             words(Text::connectingToRelay));
    if (!desktop_) {
        desktop_ = platform_.desktops.create();
        captures_ = platform_.pipelines.forDesktop(*desktop_);
        // Posted: the desktop reports from inside itself, and may be let go in answer.
        const auto changed = lifetime_.bind([this] { desktopAccessChanged(); });
        desktop_->watchAccess([this, changed] { platform_.loop.post(changed); });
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

void HostController::disconnect() {
    reconnectTimer_.reset();
    endPairing(false);
    connection_.reset();
}

void HostController::releaseDesktop() {
    captures_.reset();
    desktop_.reset();
}

void HostController::desktopAccessChanged() {
    if (!desktop_) return;
    std::string why;
    switch (desktop_->access()) {
        case DesktopAccess::granted:
            if (wanted_ && !connection_ && !reconnectTimer_) return connect();
            setState(status_.title, detail_);
            return;
        case DesktopAccess::asking:
            setState(status_.title, detail_);
            return;
        case DesktopAccess::refused:
            why = words(Text::desktopRefused);
            break;
        case DesktopAccess::failed:
            why = format(Text::desktopFailed, {desktop_->failure()});
            break;
        case DesktopAccess::unavailable:
            why = words(Text::desktopNoPortal);
            break;
    }
    // Not stored: the next start of the service (or of the program) asks again.
    wanted_ = false;
    disconnect();
    releaseDesktop();
    setState(words(Text::titlePaused), why);
}

std::string HostController::desktopNote() const {
    if (!desktop_ || !desktop_->asksOwner()) return {};
    switch (desktop_->access()) {
        case DesktopAccess::asking:
            return format(Text::desktopAsking, {desktop_->kind()});
        case DesktopAccess::granted:
            return format(Text::desktopGranted, {desktop_->kind()}) +
                   (desktop_->remembersAccess() ? std::string() : words(Text::desktopNotRemembered));
        default:
            return {};
    }
}

void HostController::transportFailed(const std::string& reason) {
    if (!wanted_ || quitting_) return;
    disconnect();
    const int delay = schedule_.next();
    setState(words(Text::titleReconnecting), format(Text::reconnectNotice, {reason, std::to_string(delay)}));
    reconnectTimer_ = platform_.loop.schedule(delay, false, lifetime_.bind([this] {
        if (wanted_) connect();
    }));
}

void HostController::protocolStop(const std::string& text) {
    wanted_ = false;
    platform_.prefs.setBool(PrefKey::service, false);
    disconnect();
    releaseDesktop();
    setState(words(Text::titleServiceError), text);
}

void HostController::registered() {
    schedule_.reset();
    setState(words(Text::titleOnline), words(Text::registered));
}

void HostController::offerReceived(const protocol::OfferMessage& message) {
    if (!connection_->registered() || session_) return;
    if (!authenticator_.fresh(message.nonce)) return;
    if (!credentials_ || !credentials_->salt) return;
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

void HostController::authenticateReceived(const protocol::AuthenticateMessage& message) {
    if (!session_) return;
    ConsentPrompter& prompter = switches_.unattended() ? static_cast<ConsentPrompter&>(unattendedConsent_)
                                                       : static_cast<ConsentPrompter&>(ownerConsent_);
    session_->authenticate(message, authenticator_, credentials_, prompter,
                           [this] { return switches_.control(); });
}

void HostController::acceptedReceived(const protocol::AcceptedMessage& message) {
    if (session_) session_->accepted(message);
}

void HostController::frameAckReceived(const std::string& offer, std::uint64_t sequence) {
    if (session_) session_->frameAcknowledged(offer, sequence);
}

void HostController::inputReceived(const protocol::InputMessage& message) {
    if (session_) session_->input(message);
}

void HostController::pairingGone(const std::string& offer) {
    // The relay names the pairing that went away. A notice naming an earlier offer can arrive
    // after the next pairing began; only the name tells them apart, no object's lifetime can.
    if (session_ && session_->offer() == offer) endPairing(false);
}

void HostController::endPairing(bool notify) {
    if (session_) {
        // The refusal and the purge first, while the relay still knows the pairing; the rest
        // (deadline, capture, held input, the owner's question) ends with the session.
        auto ending = std::move(session_);
        ending->finish(notify);
    } else if (connection_) {
        connection_->purgeMedia();
    }
    if (connection_ && connection_->registered() && wanted_) {
        setState(words(Text::titleOnline), words(Text::pairingEnded));
    }
}

void HostController::endViewer() {
    endPairing(true);
}

void HostController::pairingTimedOut() {
    endPairing(true);
    setState(words(Text::titleOnline), words(Text::pairingTimedOut));
}

void HostController::pairingFailed(const std::string& text) {
    if (!session_) return;
    connection_->send(protocol::pairingError(session_->offer()));
    endPairing(false);
    setState(words(Text::titleOnline), text);
}

void HostController::quit() {
    platform_.view.requestTerminate();
}

void HostController::copyID() {
    if (credentials_) platform_.view.copyToClipboard(SecurityTools::deviceID(credentials_->key));
}

void HostController::showWindow() {
    platform_.view.showWindow();
}

void HostController::unattendedChanged(bool on) {
    switches_.unattendedChanged(on);
}

void HostController::controlChanged(bool on) {
    switches_.controlChanged(on);
}

void HostController::startupChanged(bool on) {
    switches_.startupChanged(on);
}

void HostController::changePassword() {
    if (!credentials_ || passwordBusy_) return;
    showWindow();
    HostView::PasswordDialog dialog;
    dialog.message = words(passwordReady() ? Text::changePasswordTitle : Text::setPasswordTitle);
    dialog.informative = words(Text::passwordExplanation);
    platform_.view.showPasswordDialog(
        dialog, [this, alive = lifetime_.watch()](bool save, HostView::PasswordEntry entry) {
            if (!alive.expired()) passwordEntered(save, entry);
            entry.password.wipe();
        });
}

void HostController::passwordEntered(bool save, HostView::PasswordEntry& entry) {
    if (!save) return;
    // The dialog may outlive the record it was opened for only in theory; nothing to change then.
    if (!credentials_ || passwordBusy_) return;
    const std::size_t scalars = scalarCount(entry.password.view());
    if (scalars < minimumPasswordScalars || scalars > maximumPasswordScalars || !entry.confirmed) {
        explain(words(Text::passwordRefused));
        return;
    }
    passwordBusy_ = true;
    disconnect();
    setState(words(Text::titleSavingPassword), words(Text::savingPassword));
    passwordJob_.start(std::move(entry.password), *credentials_,
                       [this](std::optional<Credentials> record, const std::string& failure) {
                           passwordSaved(std::move(record), failure);
                       });
}

void HostController::passwordSaved(std::optional<Credentials> record, const std::string& failure) {
    if (quitting_) return;
    passwordBusy_ = false;
    if (!record) {
        wanted_ = false;
        platform_.prefs.setBool(PrefKey::service, false);
        releaseDesktop();
        setState(words(Text::titlePasswordUnchanged), failure);
    } else {
        credentials_ = std::move(record);
        refreshIdentity();
        setState(words(Text::titlePaused), words(Text::passwordSaved));
    }
    if (wanted_) {
        schedule_.reset();
        connect();
    }
    refreshButtons();
}

}  // namespace rh
