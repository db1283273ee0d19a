#include "relay/registration_failure.h"

#include <algorithm>

namespace rh {

RegistrationFailure::Classification RegistrationFailure::classify(const nlohmann::json& message,
                                                                  bool registered) {
    Classification result{"protocol", false};
    if (!message.is_object()) return result;

    const auto code = message.find("code");
    if (code != message.end() && code->is_string() &&
        std::ranges::find(knownCodes, code->get_ref<const std::string&>()) != knownCodes.end()) {
        result.code = code->get<std::string>();
    }
    const auto retry = message.find("retry");
    result.retry = retry != message.end() && retry->is_boolean() && retry->get<bool>() && !registered &&
                   result.code == "registration-busy";
    return result;
}

}  // namespace rh
