#pragma once

#include "protocol/inbound.h"

namespace rh {

// What the relay's acceptance settled for one pairing's picture.
using NegotiatedStream = protocol::StreamTerms;

}  // namespace rh
