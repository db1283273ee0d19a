/*
 * Connects the owner's actions in the window and tray to the service, the stored identity, the
 * switches and the password job. Actions arrive as method calls and mostly pass on to service_,
 * which is given render() as the callback that brings its state back to the view. Whether the
 * service may start depends on shared state: credentials_ must hold a record with a password, and
 * relayProblem_ must be empty. launch() builds the window and loads that state; a relay from the
 * command line is to be set before it.
 */
#include "host/host_controller.h"

#include "protocol/json_members.h"
#include "texts/host_error.h"
#include "texts/owner_texts.h"

namespace rh {
namespace {

// Both bounds are allowed values: a password of 10 or 128 scalars passes, one of 9 or 129 is
// refused.
constexpr std::size_t minimumPasswordScalars = 10;
constexpr std::size_t maximumPasswordScalars = 128;

std::string words(Text which) {
    return std::string(text(which));
}

}  // namespace

// The callbacks look up service_ when they run, not when they are created. status_ gets its first
// texts here because launch() shows them before anything has been rendered.
HostController::HostController(HostPlatform platform)
    : platform_(platform),
      status_{words(Text::titlePaused), words(Text::initialState)},
      switches_(platform.view, platform.prefs, platform.permissions,
                {[this] { service_.endPairing(true); }, [this](const std::string& detail) { service_.explain(detail); },
                 [this] { return service_.state() == ServiceState::quitting; }}),
      passwordJob_(platform.loop, platform.queues, platform.secrets),
      service_({platform.loop, platform.prefs, platform.permissions, platform.computerName, platform.view,
                platform.sockets, platform.desktops, platform.pipelines, platform.state},
               credentials_, switches_, [this] { render(); }) {}

HostController::~HostController() = default;

// False without a loaded identity too, so a keyring failure blocks the service in the same way as
// a missing password.
bool HostController::passwordReady() const {
    return credentials_ && credentials_->passwordSet();
}

void HostController::launch() {
    // The window and the tray entry come first: every later step may report through them.
    auto& view = platform_.view;
    view.makeWindow(*this);
    view.makeTrayIcon();
    // Until this is set, showRelay() and refreshButtons() return without touching the view, which
    // lets setRelay() be called before launch().
    windowBuilt_ = true;
    view.setStateText(status_.detail);
    view.setIdText(words(Text::deviceIdNotRead));
    view.setPasswordStateText(words(Text::passwordNotSet));
    view.setTrayIconTitle(format(Text::trayTitle, {status_.title}));
    view.setMenuStateTitle(status_.title);

    switches_.restore();
    loadIdentity();
    // Follows loadIdentity() because showRelay() puts the device ID into the controller page; in
    // the other order the page would be built with an empty ID.
    const bool relayUsable = loadRelay();
    refreshButtons();
    showWindow();
    if (passwordReady() && platform_.prefs.boolValue(PrefKey::service)) {
        // The stored switch stays on: once the administrator mends relay.conf, the next start
        // of the program starts the service.
        if (!relayUsable) return service_.stopService(StatusLine::stopped, relayProblem_);
        service_.start(relay_);
    }
}

// A relay given this way holds for the rest of the run: loadRelay() no longer reads relay.conf,
// and an earlier problem with that file is forgotten.
void HostController::setRelay(const RelayAddress& relay) {
    relay_ = relay;
    relayFromCommandLine_ = true;
    relayProblem_.clear();
    showRelay();
}

// After an error relay_ still holds its previous address, so callers must go by the return value
// and not start the service on false.
bool HostController::loadRelay() {
    if (!relayFromCommandLine_) {
        const RelayConfig config = readRelayConfig(platform_.files);
        if (config.error) {
            // Never another relay in its place: the one in use is the administrator's or none.
            relayProblem_ = describe(*config.error);
        } else {
            relayProblem_.clear();
            // A readable configuration that names no relay is no error and selects the default
            // address.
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
    service_.quit();
}

void HostController::reopen() {
    showWindow();
}

void HostController::render() {
    // The status is rebuilt in full from the service each time, so text from an earlier rendering
    // does not pile up.
    status_ = renderStatus(service_.status(), service_.failedProofs(), service_.desktopNote());
    platform_.view.setStateText(status_.detail);
    platform_.view.setTrayIconTitle(format(Text::trayTitle, {status_.title}));
    platform_.view.setMenuStateTitle(status_.title);
    refreshButtons();
}

void HostController::refreshButtons() {
    if (!windowBuilt_) return;
    // A password save in progress makes the controls not ready. With an identity but no password,
    // ready is true while the unattended switch stays disabled.
    const bool ready = credentials_.has_value() && !service_.savingPassword();
    HostView::Controls controls;
    // The title names what a click will do, so it offers a pause while the service is on.
    controls.toggleTitle = words(service_.on() ? Text::pauseService : Text::startService);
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
        service_.stopService(StatusLine::keyringError, error.message());
        return;
    }
    refreshIdentity();
}

void HostController::refreshIdentity() {
    if (!credentials_) return;
    platform_.view.setIdText(format(Text::deviceIdLine, {SecurityTools::deviceID(credentials_->key)}));
    platform_.view.setPasswordStateText(words(passwordReady() ? Text::passwordSet : Text::passwordNotSet));
}

// Stopping is tested first, so a running service can be paused even while a password is being
// saved.
void HostController::toggleService() {
    if (service_.on()) {
        service_.stopService(StatusLine::pausedByOwner, {}, true);
    } else if (passwordReady() && !service_.savingPassword()) {
        // The administrator may have changed relay.conf since the last start.
        if (!loadRelay()) return service_.stopService(StatusLine::stopped, relayProblem_);
        // Stored only once the relay has proved usable, so a refused start leaves the setting as
        // it was. launch() reads the same key to decide whether to start by itself.
        platform_.prefs.setBool(PrefKey::service, true);
        service_.start(relay_);
    } else {
        // Reached without an identity, without a password, or while one is being saved.
        service_.stopService(StatusLine::setPasswordFirst);
    }
}

void HostController::endViewer() {
    service_.endPairing(true);
}

// Only asks the view to end the program; stopping the service is left to terminate().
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
    if (!credentials_ || service_.savingPassword()) return;
    showWindow();
    HostView::PasswordDialog dialog;
    dialog.message = words(passwordReady() ? Text::changePasswordTitle : Text::setPasswordTitle);
    dialog.informative = words(Text::passwordExplanation);
    // The answer may arrive after this controller is gone. The lambda therefore holds a watch on
    // lifetime_ and calls back only while it has not expired.
    platform_.view.showPasswordDialog(
        dialog, [this, alive = lifetime_.watch()](bool save, HostView::PasswordEntry entry) {
            if (!alive.expired()) passwordEntered(save, entry);
            // Wipes the entry whether it was cancelled, refused or came too late. After an
            // accepted entry, passwordEntered() has already moved the password into the job.
            entry.password.wipe();
        });
}

void HostController::passwordEntered(bool save, HostView::PasswordEntry& entry) {
    if (!save) return;
    // The dialog may outlive the record it was opened for only in theory; nothing to change then.
    if (!credentials_ || service_.savingPassword() || service_.state() == ServiceState::quitting) return;
    const std::size_t scalars = protocol::scalarCount(entry.password.view());
    // A wrong length and a failed confirmation share one refusal text, and no save is started.
    if (scalars < minimumPasswordScalars || scalars > maximumPasswordScalars || !entry.confirmed) {
        service_.explain(words(Text::passwordRefused));
        return;
    }
    // Announced before the job starts, so the service knows of the save before its result can come
    // back. credentials_ stays in force until passwordSaved() replaces it.
    service_.passwordStarted();
    passwordJob_.start(std::move(entry.password), *credentials_,
                       [this](std::optional<Credentials> record, const std::string& failure) {
                           passwordSaved(std::move(record), failure);
                       });
}

void HostController::passwordSaved(std::optional<Credentials> record, const std::string& failure) {
    if (service_.state() == ServiceState::quitting) return;
    // An empty record means the save failed; the credentials held so far remain unchanged.
    if (!record) return service_.passwordFailed(failure);
    // The new record must be in place before refreshIdentity(), which reads it for the password
    // label, and before the service is told that the save is over.
    credentials_ = std::move(record);
    refreshIdentity();
    service_.passwordSaved();
}

}  // namespace rh
