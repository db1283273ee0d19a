/*
 * Carries the host from launch through the service switch to the program's end, with all state in
 * one object. Launch builds the view, restores switches and identity, and connects only if a
 * password is ready and the stored switch is on. Switching off and quitting both clear `wanted`
 * and then run `disconnect`, which returns the connection's fields to idle.
 */
#include "host/remote_host.h"

#include <utility>

namespace rh {

RemoteHost::RemoteHost(HostPlatform platform) : platform_(platform) {}

RemoteHost::~RemoteHost() = default;

bool RemoteHost::passwordReady() const {
    return service_.credentials && service_.credentials->passwordSet();
}

void RemoteHost::applicationDidFinishLaunching() {
    // The window and the tray entry come first: every later step may report through them.
    platform_.view.makeWindow(*this);
    platform_.view.makeStatusItem();
    window_.windowBuilt = true;
    platform_.view.setStateText(window_.state);
    platform_.view.setIdText(window_.idLabel);
    platform_.view.setPasswordStateText(window_.passwordState);
    platform_.view.setStatusItemTitle("岚舟 · " + window_.statusText);
    platform_.view.setMenuStateTitle(window_.statusText);

    restoreOwnerSwitches();
    loadIdentity();
    refreshButtons();
    showWindow();

    // A stored switch without a password leaves the service off but keeps the preference, so a
    // later launch can still honour it.
    if (passwordReady() && platform_.prefs.boolValue(PrefKey::service)) {
        service_.wanted = true;
        connect();
    }
}

void RemoteHost::setState(const std::string& title, const std::string& detail) {
    window_.statusText = title;
    window_.state = detail;
    platform_.view.setStateText(detail);
    platform_.view.setStatusItemTitle("岚舟 · " + title);
    platform_.view.setMenuStateTitle(title);
    refreshButtons();
}

void RemoteHost::toggleService() {
    if (service_.wanted) {
        service_.wanted = false;
        platform_.prefs.setBool(PrefKey::service, false);
        disconnect();
        setState("已暂停", "本机已暂停服务，所有连接已结束。");
    } else if (passwordReady() && !service_.passwordBusy) {
        service_.wanted = true;
        platform_.prefs.setBool(PrefKey::service, true);
        // A start by the owner begins the retries afresh, not where earlier failures left the
        // count.
        relay_.retryIndex = 0;
        connect();
    } else {
        setState("已暂停", "请先设置连接密码，再启动服务。");
    }
}

void RemoteHost::disconnect() {
    // Moves first, so work left from the old connection is recognisable: after 5 becomes 6, a late
    // continuation carrying 5 no longer matches.
    ++service_.generation;
    relay_.reconnectTimer.reset();
    relay_.watchdog.reset();
    relay_.pingTimer.reset();
    endPairing(false);
    relay_.registered = false;
    relay_.pongOutstanding = false;
    stream_.frameBusy = false;
    // Cleared after `endPairing`, so anything queued while the pairing ended goes too. `sending`
    // is reset with it, as no send of the old socket counts for the next one.
    relay_.outbound.clear();
    relay_.sending = false;
    if (relay_.socket) {
        relay_.socket->cancel(1001);
        relay_.socket.reset();
    }
}

void RemoteHost::applicationWillTerminate() {
    service_.quitting = true;
    // Not stored: a service that was on when the program quit starts again at the next launch.
    service_.wanted = false;
    disconnect();
    releaseInput();
}

bool RemoteHost::applicationShouldHandleReopen() {
    showWindow();
    return true;
}
}  // namespace rh
