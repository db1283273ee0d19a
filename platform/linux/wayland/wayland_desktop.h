#pragma once

#include <memory>

#include "platform/desktop_environment.h"
#include "platform/linux/wayland/portal_session.h"
#include "platform/main_loop.h"
#include "platform/preferences.h"

namespace rh {

// Where the portal's remembered grant is kept with the owner's switches.
inline constexpr const char* restoreTokenKey = "waylandPortalRestoreToken";

// The Wayland desktop: one desktop portal session (the owner answers its dialog once per run of
// the service), pictures of the shared monitor through PipeWire, input through the portal's
// remote desktop calls. A grant the portal remembers is kept with the owner's preferences.
std::unique_ptr<DesktopEnvironment> makeWaylandDesktop(MainLoop& loop, Preferences& prefs,
                                                       const PortalOffer& offer);

}  // namespace rh
