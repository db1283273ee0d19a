/*
 * Carries the host's state to the view and the owner's simple actions out through it, with
 * service_ and window_ as the source of what is shown.
 */
#include "host/remote_host.h"

namespace rh {

void RemoteHost::refreshButtons() {
    // Before the window is built there are no controls to update.
    if (!window_.windowBuilt) return;
    const bool ready = service_.credentials.has_value() && !service_.passwordBusy;
    HostView::Controls controls;
    controls.toggleTitle = service_.wanted ? "暂停服务" : "启动服务";
    controls.ready = ready;
    // Unattended access needs a set password as well as a loaded, idle identity.
    controls.unattendedEnabled = ready && passwordReady();
    platform_.view.setControls(controls);
}

void RemoteHost::showWindow() { platform_.view.showWindow(); }

void RemoteHost::copyID() {
    if (!service_.credentials) return;
    platform_.view.copyToClipboard(SecurityTools::deviceID(service_.credentials->key));
}

void RemoteHost::quit() { platform_.view.requestTerminate(); }

void RemoteHost::setCheckbox(HostView::Checkbox which, bool on) {
    switch (which) {
        // The remembered value and the drawn box change together, so they cannot drift apart.
        case HostView::Checkbox::unattended: window_.unattended = on; break;
        case HostView::Checkbox::control: window_.control = on; break;
        case HostView::Checkbox::startup: window_.startup = on; break;
    }
    platform_.view.setCheckbox(which, on);
}

}  // namespace rh
