/*
 * Reduces a relay error to a listed code and a retry decision, starting from "protocol" without
 * retry.
 */
#include "relay/registration_failure.h"

#include <algorithm>

#include "protocol/json_members.h"
#include "protocol/wire.h"

namespace rh {

RegistrationFailure::Classification RegistrationFailure::classify(const nlohmann::json& message,
                                                                  bool registered) {
    Classification result{"protocol", false};
    const auto* code = protocol::stringAt(message, wire::member::code);
    // An unlisted code leaves "protocol" in place, so the relay's own wording does not reach the
    // caller.
    if (code && std::ranges::find(knownCodes, *code) != knownCodes.end()) result.code = *code;
    result.retry = protocol::boolAt(message, wire::member::retry) == true && !registered &&
                   result.code == "registration-busy";
    return result;
}

}  // namespace rh
