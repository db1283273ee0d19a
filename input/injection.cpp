#include "host/remote_host.h"

namespace rh {

void RemoteHost::input(const nlohmann::json& /*message*/) {}

void RemoteHost::releaseInput() {
    input_.heldMouse.clear();
    input_.heldKeys.clear();
}

}  // namespace rh
