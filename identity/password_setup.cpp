#include "host/remote_host.h"

namespace rh {

void RemoteHost::changePassword() {}

}  // namespace rh
