#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/host_service.h"
#include "host/owner_switches.h"
#include "identity/credentials.h"
#include "identity/password_job.h"
#include "identity/relay_config.h"
#include "identity/security_tools.h"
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

// The host as the owner knows it: the window and the tray, the service switch and its status,
// the owner's switches, the identity and the password. The service itself (desktop, relay
// connection, pairings) runs in a HostService; this class renders its state and forwards the
// owner's actions to it. Main thread only.
class HostController final : public HostActions {
public:
    using Status = OwnerStatus;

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
    ServiceState state() const { return service_.state(); }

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
    // Renders the service's status: the title goes to the tray, the detail to the window.
    void render();
    void refreshButtons();
    void loadIdentity();
    // Reads the administrator's relay unless the command line named one. False when relay.conf
    // cannot be used; the service must not start then.
    bool loadRelay();
    // The relay in use and the controller page through it, in the window.
    void showRelay();
    void refreshIdentity();
    void passwordEntered(bool save, HostView::PasswordEntry& entry);
    void passwordSaved(std::optional<Credentials> record, const std::string& failure);

    HostPlatform platform_;
    Status status_;
    bool windowBuilt_ = false;
    std::optional<Credentials> credentials_;
    RelayAddress relay_ = defaultRelayAddress();
    bool relayFromCommandLine_ = false;
    // Why relay.conf cannot be used, as the owner reads it; empty when it can.
    std::string relayProblem_;
    OwnerSwitches switches_;
    PasswordJob passwordJob_;
    HostService service_;
    Lifetime lifetime_;
};

}  // namespace rh
