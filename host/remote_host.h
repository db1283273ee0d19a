#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "identity/credentials.h"
#include "identity/security_tools.h"
#include "pairing/pairing.h"
#include "platform/computer_name.h"
#include "platform/event_poster.h"
#include "platform/host_view.h"
#include "platform/main_loop.h"
#include "platform/permissions.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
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
    CaptureFactory& captures;
    EventPoster& events;
    // Background work of the host itself (the password derivation).
    TaskQueueFactory& queues;
};

// The owner's stored switches.
namespace PrefKey {
inline constexpr const char* service = "ownerEnabledServiceV2";
inline constexpr const char* unattended = "ownerEnabledUnattendedV2";
inline constexpr const char* control = "ownerEnabledControlV2";
}  // namespace PrefKey

// The one owner of all service state, on the main thread. Its operations are defined in the
// folder of the subsystem they belong to; continuations scheduled elsewhere hold it weakly and
// carry the connection epoch (`generation`) they were made for.
class RemoteHost final : public HostActions, public std::enable_shared_from_this<RemoteHost> {
public:
    // The window's texts and the owner's switches, as the view shows them.
    struct WindowState {
        std::string state = "服务已暂停。设置密码后，由本机启动服务。";
        std::string idLabel = "设备 ID · 尚未读取";
        std::string passwordState = "尚未设置连接密码";
        bool unattended = false;
        bool control = false;
        bool startup = false;
        std::string statusText = "已暂停";
        bool windowBuilt = false;
    };

    // A message waiting to be sent; media messages name the pairing they belong to.
    struct OutboundEntry {
        WebSocketMessage message;
        std::optional<std::string> mediaOffer;
    };

    // The relay connection, its outbound queue and its timers.
    struct RelayState {
        RelayAddress relay = defaultRelayAddress();
        std::shared_ptr<WebSocketTask> socket;
        std::deque<OutboundEntry> outbound;
        bool sending = false;
        bool registered = false;
        std::int64_t retryIndex = 0;
        // A ping whose pong has not come back yet.
        bool pongOutstanding = false;
        std::unique_ptr<Timer> watchdog;
        std::unique_ptr<Timer> pingTimer;
        std::unique_ptr<Timer> reconnectTimer;
    };

    // The one controller pairing, its deadline, the owner's alert and the replay guard.
    struct PairingState {
        std::optional<Pairing> pairing;
        bool connected = false;
        std::unique_ptr<Timer> pairingTimer;
        std::optional<int> approvalAlert;
        std::deque<std::string> seenNonces;
    };

    // Frame delivery of the running pairing.
    struct StreamState {
        std::shared_ptr<Capture> capture;
        std::unique_ptr<Timer> frameAckTimer;
        bool frameBusy = false;
        double pendingFrameSentAt = 0;
    };

    // Input held down on behalf of the controller, and the rate window.
    struct InputState {
        double rateWindow = 0;
        std::int64_t inputCount = 0;
        std::set<int> heldMouse;
        // Where the last pointer message put the pointer; held buttons are let go there.
        DisplayPoint mousePoint;
        std::set<std::uint16_t> heldKeys;
    };

    // The service switch, the credential record and the flags around them.
    struct ServiceState {
        std::int64_t generation = 0;
        bool wanted = false;
        bool quitting = false;
        bool passwordBusy = false;
        std::optional<Credentials> credentials;
        // The queue a password derivation runs on, kept until its result is handled.
        std::shared_ptr<TaskQueue> passwordJob;
    };

    explicit RemoteHost(HostPlatform platform);
    ~RemoteHost() override;
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    // Lifecycle.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    bool applicationShouldHandleReopen();

    // Status: the title goes to the tray, the detail to the window's status line.
    void setState(const std::string& title, const std::string& detail);
    void toggleService() override;
    // Tears down the relay connection and everything that depends on it.
    void disconnect();

    // Identity.
    void refreshIdentity();

    // Relay connection: opening, the outbound queue, dispatch, heartbeat and failures.
    void connect();
    void setRelay(const RelayAddress& relay) { relay_.relay = relay; }
    void send(const nlohmann::json& message, const std::optional<std::string>& mediaOffer = std::nullopt);
    void enqueue(WebSocketMessage message, const std::optional<std::string>& mediaOffer = std::nullopt);
    void handle(const nlohmann::json& message);
    void transportFailed(const std::string& reason);

    // Pairing: authentication, consent and its end.
    void pairDeadline(const std::string& offer, double seconds);
    void approve(const std::string& offer);
    void confirm(const std::string& offer);
    void endPairing(bool notify);
    void endViewer() override;

    // Frame delivery.
    void startCapture(const std::string& offer);
    void sendFrame(const std::vector<std::uint8_t>& frame, std::optional<bool> keyFrame);
    void armFrameDeadline();
    void captureFailed(const std::string& offer, const std::string& text);

    // Input.
    void input(const nlohmann::json& message);
    void releaseInput();

    // Window and owner switches.
    void refreshButtons();
    void showWindow() override;
    void copyID() override;
    void quit() override;
    void changePassword() override;
    void unattendedChanged(bool on) override;
    void controlChanged(bool on) override;
    void startupChanged(bool on) override;

    // Read-only views of the state, for diagnostics and tests.
    const WindowState& window() const { return window_; }
    const RelayState& relay() const { return relay_; }
    const PairingState& pairing() const { return pairing_; }
    const StreamState& stream() const { return stream_; }
    const InputState& input() const { return input_; }
    const ServiceState& service() const { return service_; }
    const std::string& statusText() const { return window_.statusText; }

private:
    bool passwordReady() const;
    void loadIdentity();
    void restoreOwnerSwitches();
    void setCheckbox(HostView::Checkbox which, bool on);
    void passwordEntered(bool save, HostView::PasswordEntry entry);
    void passwordSaved(std::optional<Credentials> record, const std::string& failure);
    // The service stops itself after a relay or protocol fault and stays off.
    void protocolStop(const std::string& text);
    void receive(const std::shared_ptr<WebSocketTask>& task, std::int64_t epoch);
    void received(std::optional<WebSocketMessage> message, std::int64_t epoch);
    void heartbeat(const std::weak_ptr<WebSocketTask>& task, std::int64_t epoch);
    void sendNext();
    void handleReady(const nlohmann::json& message);
    void handleRegistrationError(const nlohmann::json& message);
    void handleOffer(const nlohmann::json& message);
    void handleAuthenticate(const nlohmann::json& message);
    void handleAccepted(const nlohmann::json& message);
    void handleFrameAck(const nlohmann::json& message);
    // "viewer-left" and the relay's pairing "error".
    void handlePairingGone(const nlohmann::json& message);
    bool currentOffer(const std::string& offer) const;

    HostPlatform platform_;
    WindowState window_;
    RelayState relay_;
    PairingState pairing_;
    StreamState stream_;
    InputState input_;
    ServiceState service_;
};

}  // namespace rh
