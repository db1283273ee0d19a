/*
 * Chooses between the X11 and Wayland desktops and builds the chosen one, reusing the portal offer
 * probed during the choice.
 */
#include "platform/linux/linux_desktop.h"

#include <optional>

#include "platform/linux/desktop_choice.h"
#include "platform/linux/wayland/portal_session.h"
#include "platform/linux/wayland/wayland_desktop.h"
#include "platform/linux/x11/x11_desktop.h"

namespace rh {

std::unique_ptr<DesktopEnvironment> LinuxDesktopFactory::create() {
    std::optional<PortalOffer> offer;
    const DesktopKind kind = chooseDesktop(sessionSignals(), [&] {
        offer = probePortal();
        return offer->usable();
    });
    if (kind == DesktopKind::x11) return X11DesktopFactory(loop_).create();
    // The choice may fall on Wayland without the lambda having run, which leaves no offer yet.
    if (!offer) offer = probePortal();
    return makeWaylandDesktop(loop_, prefs_, *offer);
}

}  // namespace rh
