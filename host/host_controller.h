#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/owner_switches.h"
#include "identity/credentials.h"
#include "identity/password_job.h"
#include "identity/relay_config.h"
#include "identity/security_tools.h"
#include "input/input_session.h"
#include "pairing/authenticator.h"
#include "pairing/client_session.h"
#include "pairing/consent_prompt.h"
#include "platform/computer_name.h"
#include "platform/desktop_environment.h"
#include "platform/host_view.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "platform/permissions.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/state_file.h"
#include "platform/system_files.h"
#include "platform/task_queue.h"
#include "platform/websocket.h"
#include "relay/outbound_queue.h"
#include "relay/relay_connection.h"
#include "video/capture.h"

namespace rh {

// What the host reaches the world through. main builds the Linux bundle; tests build fakes.
struct HostPlatform {
    MainLoop& loop;
    Preferences& prefs;
    SecretStore& secrets;
    Permissions& permissions;
    ComputerName& computerName;
    HostView& view;
    WebSocketFactory& sockets;
    DesktopEnvironmentFactory& desktops;
    CapturePipelineFactory& pipelines;
    // Background work of the host itself (the password derivation).
    TaskQueueFactory& queues;
    // What the authenticator keeps across runs.
    StateFile& state;
    // Where the administrator names the relay (relay.conf) and its CA file.
    SystemFiles& files;
};

// The host as the owner knows it: the service switch and its status, the owner's switches and the
// window's actions. It owns the pieces that do the work and wires them: the relay connection (one
// per attempt), the authenticator (for the program's life), the client session (one per offer),
// the desktop environment (one per run of the service). Main thread only.
class HostController final : public HostActions,
                             private RelayConnection::Delegate,
                             private ClientSession::Owner {
public:
    struct Status {
        std::string title;
        std::string detail;
    };

    explicit HostController(HostPlatform platform);
    ~HostController() override;
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Start-up: the window and tray, the owner's switches, the identity; the service starts by
    // itself when a password is set and the owner left it on.
    void launch();
    // Termination: the service stops without the stored switch changing; held input is let go.
    void terminate();
    // The program was started again: its window comes to the front.
    void reopen();
    // The relay to register with, instead of the one relay.conf names (or the production one).
    void setRelay(const RelayAddress& relay);
    const Status& status() const { return status_; }

    void toggleService() override;
    void changePassword() override;
    void endViewer() override;
    void quit() override;
    void copyID() override;
    void showWindow() override;
    void unattendedChanged(bool on) override;
    void controlChanged(bool on) override;
    void startupChanged(bool on) override;

private:
    bool passwordReady() const;
    // The title goes to the tray, the detail to the window's status line.
    void setState(const std::string& title, const std::string& detail);
    // A new detail line under the current title.
    void explain(const std::string& detail) { setState(status_.title, detail); }
    void refreshButtons();
    void loadIdentity();
    // Reads the administrator's relay unless the command line named one. False when relay.conf
    // cannot be used; the service must not start then.
    bool loadRelay();
    // The relay in use and the controller page through it, in the window.
    void showRelay();
    void refreshIdentity();
    void connect();
    // Ends the relay connection and everything that depends on it.
    void disconnect();
    // The service stopped: the desktop it used is let go.
    void releaseDesktop();
    // The desktop's access changed (the owner answered the system's dialog, or it failed).
    void desktopAccessChanged();
    // What the owner reads about a desktop that asks: its kind and where its access stands.
    std::string desktopNote() const;
    void passwordEntered(bool save, HostView::PasswordEntry& entry);
    void passwordSaved(std::optional<Credentials> record, const std::string& failure);

    // What the relay connection reports.
    void registered() override;
    void offerReceived(const protocol::OfferMessage& message) override;
    void authenticateReceived(const protocol::AuthenticateMessage& message) override;
    void acceptedReceived(const protocol::AcceptedMessage& message) override;
    void frameAckReceived(const std::string& offer, std::uint64_t sequence) override;
    void inputReceived(const protocol::InputMessage& message) override;
    void pairingGone(const std::string& offer) override;
    void transportFailed(const std::string& reason) override;
    void protocolFault(const std::string& text) override { protocolStop(text); }

    // What a client session reports.
    void setStatus(const std::string& title, const std::string& detail) override { setState(title, detail); }
    void endPairing(bool notify) override;
    void pairingTimedOut() override;
    void pairingFailed(const std::string& text) override;
    void protocolStop(const std::string& text) override;

    HostPlatform platform_;
    Status status_;
    std::string detail_;  // the status detail without its notes
    bool windowBuilt_ = false;
    std::optional<Credentials> credentials_;
    bool wanted_ = false;
    bool quitting_ = false;
    bool passwordBusy_ = false;
    RelayAddress relay_ = defaultRelayAddress();
    bool relayFromCommandLine_ = false;
    // Why relay.conf cannot be used, as the owner reads it; empty when it can.
    std::string relayProblem_;
    ReconnectSchedule schedule_;
    Authenticator authenticator_;
    InputRateWindow inputRate_;
    OwnerSwitches switches_;
    OwnerConsentPrompter ownerConsent_;
    UnattendedConsent unattendedConsent_;
    PasswordJob passwordJob_;
    std::unique_ptr<DesktopEnvironment> desktop_;
    std::unique_ptr<CaptureFactory> captures_;
    std::unique_ptr<RelayConnection> connection_;
    std::unique_ptr<ClientSession> session_;
    std::unique_ptr<Timer> reconnectTimer_;
    Lifetime lifetime_;
};

}  // namespace rh
