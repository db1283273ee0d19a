#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rh::protocol {

// A message from the relay, read as a JSON value. JSON whose text escapes a lone UTF-16
// surrogate (a string cut between the two halves of a character, as a browser can send) is still
// JSON: such a message is read with U+FFFD in place of each lone surrogate and marked `damaged`,
// so that it can be refused for its content like any other invalid message of its type, never
// taken for text that is not JSON at all.
struct ReadMessage {
    nlohmann::json value;  // discarded when the text is not JSON
    bool damaged = false;
};
ReadMessage read(std::string_view text);

// The name the relay shows for this machine: the computer name cut to its first 80 Unicode
// scalar values (invalid UTF-8 bytes read as U+FFFD), or "Linux" when that leaves nothing.
std::string helloName(const std::optional<std::string>& computerName);

// What the host sends. The hello is the first message on every connection; it has no "type".
nlohmann::json hello(const std::string& key, const std::string& name);
// Announces the stored salt and the iterations the verifier was derived with.
nlohmann::json challenge(const std::string& offer, const std::string& salt);
nlohmann::json awaitingConsent(const std::string& offer);
nlohmann::json consent(const std::string& offer, bool allow, bool control);
// The consent that refuses or ends a pairing.
nlohmann::json refusal(const std::string& offer);
// The host ends a pairing the relay should forget: its picture failed.
nlohmann::json pairingError(const std::string& offer);

}  // namespace rh::protocol
