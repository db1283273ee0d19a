#include "host/remote_host.h"

namespace rh {

void RemoteHost::loadIdentity() {
    try {
        service_.credentials = HostKeychain::loadOrCreate(platform_.secrets);
    } catch (const HostError& error) {
        // The identity is never rebuilt here: the labels keep their first texts and the
        // service stays off for the rest of the run.
        service_.credentials.reset();
        setState("钥匙串错误", error.message());
        return;
    }
    refreshIdentity();
}

void RemoteHost::refreshIdentity() {
    if (!service_.credentials) return;
    window_.idLabel = "设备 ID · " + SecurityTools::deviceID(service_.credentials->key);
    window_.passwordState = passwordReady() ? "连接密码已设置 · 可随时更改" : "尚未设置连接密码";
    platform_.view.setIdText(window_.idLabel);
    platform_.view.setPasswordStateText(window_.passwordState);
}

}  // namespace rh
