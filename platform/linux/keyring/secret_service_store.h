#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace rh {

// The credential item on the freedesktop Secret Service (gnome-keyring, KWallet) through
// libsecret: schema "com.velmorasolen.remote.host" with the string attributes "service" and
// "account"; the item label and the JSON record (text/plain) as its secret.
//
// No operation ever shows a prompt: nothing is unlocked, and a prompt the service asks for is
// dismissed and reported as a locked-keyring failure. Failures carry the library's error code
// and message. Each operation opens its own D-Bus connection and closes it before returning,
// so the store keeps no connection between calls and may be used from any one thread at a time.
class SecretServiceStore final : public SecretStore {
public:
    // `busAddress` names the D-Bus bus to use; without it, the session bus of the environment.
    explicit SecretServiceStore(std::optional<std::string> busAddress = std::nullopt);

    // The first matching item's secret, byte for byte (empty when the item has none);
    // notFound only when no collection holds a matching item.
    ReadResult read() override;
    // Creates a new item in the default collection ("login"); never replaces an item.
    std::optional<SecretStoreFailure> add(const std::string& label, const std::string& data) override;
    // Replaces the secret of the first matching item; fails when there is none.
    std::optional<SecretStoreFailure> update(const std::string& data) override;

private:
    std::optional<std::string> busAddress_;
};

}  // namespace rh
