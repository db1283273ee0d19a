#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/owner_switches.h"
#include "host/service_state.h"
#include "identity/credentials.h"
#include "identity/relay_config.h"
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
#include "platform/state_file.h"
#include "platform/websocket.h"
#include "relay/outbound_queue.h"
#include "relay/relay_connection.h"
#include "video/capture.h"

namespace rh {

// The running service: the desktop it shares (one per run), the relay connection (one per
// attempt) and the backoff between attempts, the authenticator (for the program's life) and the
// client session (one per offer). It holds the service's state and changes it in one place each;
// the owner's side renders it. Main thread only.
class HostService final : private RelayConnection::Delegate, private ClientSession::Owner {
public:
    // What the service works with; everything outlives it.
    struct Platform {
        MainLoop& loop;
        Preferences& prefs;
        Permissions& permissions;
        ComputerName& computerName;
        HostView& view;  // the owner's consent question
        WebSocketFactory& sockets;
        DesktopEnvironmentFactory& desktops;
        CapturePipelineFactory& pipelines;
        StateFile& state;
    };
    // Told after every change of the status. It may not destroy the service.
    using Changed = std::function<void()>;

    // `credentials` and `switches` are the owner's and outlive the service.
    HostService(Platform platform, const std::optional<Credentials>& credentials, const OwnerSwitches& switches,
                Changed changed);
    ~HostService() override;
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    const ServiceStatus& status() const { return status_; }
    ServiceState state() const { return status_.state; }
    // The owner wants the service: it runs, or waits to.
    bool on() const;
    // A new password is being stored.
    bool savingPassword() const;
    int failedProofs() const { return authenticator_.failedProofs(); }
    // The desktop, when it asks its owner before it is shared.
    std::optional<DesktopNote> desktopNote() const;

    // Starts from off with a fresh backoff: the desktop, then a connection to `relay`. The caller
    // checked that a password is set and the relay usable.
    void start(const RelayAddress& relay);
    // Stops what runs: the relay connection, the pairing, the desktop; `why` (and `text`) is what
    // the owner reads. With `persist` the stored switch goes off too, so that the next launch does
    // not start the service. While a password is stored the service stays in that state, off.
    void stopService(StatusLine why, const std::string& text = {}, bool persist = false);
    // The program ends: everything stops, nothing starts again and the stored switch stays.
    void quit();

    // A new password is being stored: the relay connection closes until it is, the desktop stays.
    void passwordStarted();
    // The new record is in place: a service that is on connects again with it.
    void passwordSaved();
    // The record could not be stored; the service stops and stays off at the next launch.
    void passwordFailed(const std::string& failure);

    // A line for the owner under the current title, until the next step.
    void explain(const std::string& note);
    // Ends the pairing; with `notify` the controller is told (a refusal).
    void endPairing(bool notify) override;

private:
    // Enters `state` with `line`: the one place the status changes.
    void enter(ServiceState state, StatusLine line, const std::string& text = {}, int delay = 0);
    // One attempt: the desktop if there is none yet, then the relay connection once the desktop
    // may be shared.
    void attempt();
    // Ends the relay connection and everything that depends on it.
    void disconnect();
    void releaseDesktop();
    // The desktop's access changed (the owner answered the system's dialog, or it failed).
    void desktopAccessChanged();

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
    void phaseChanged(ClientSession::Phase phase, bool control) override;
    void pairingTimedOut() override;
    void pairingFailed(const std::string& text) override;
    void protocolStop(const std::string& text) override;

    Platform platform_;
    const std::optional<Credentials>& credentials_;
    const OwnerSwitches& switches_;
    Changed changed_;
    ServiceStatus status_;
    RelayAddress relay_ = defaultRelayAddress();
    ReconnectSchedule schedule_;
    Authenticator authenticator_;
    InputRateWindow inputRate_;
    OwnerConsentPrompter ownerConsent_;
    UnattendedConsent unattendedConsent_;
    std::unique_ptr<DesktopEnvironment> desktop_;
    std::unique_ptr<CaptureFactory> captures_;
    std::unique_ptr<RelayConnection> connection_;
    std::unique_ptr<ClientSession> session_;
    std::unique_ptr<Timer> reconnectTimer_;
    Lifetime lifetime_;
};

}  // namespace rh
