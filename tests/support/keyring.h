#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/processes.h"

namespace rh::test {

// A gnome-keyring-daemon (secrets component only) on a private D-Bus session bus, with its
// files in a private directory. The "login" collection exists, is the default collection and
// is unlocked when the constructor returns.
//
// The inspection and set-up methods speak the Secret Service D-Bus protocol directly, never
// through libsecret or the code under test.
class PrivateKeyring {
public:
    struct Item {
        std::string collection;  // D-Bus object path
        std::string label;
        std::map<std::string, std::string> attributes;
        bool locked = false;
        std::optional<std::string> secret;  // byte for byte; absent while locked
        std::string contentType;

        bool operator==(const Item&) const = default;
    };

    PrivateKeyring();
    // The daemon on a bus the caller started (one a desktop shares), which must outlive it.
    explicit PrivateKeyring(const std::string& busAddress);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& busAddress() const { return address_; }

    // Every item of every collection; secrets of unlocked items are loaded.
    std::vector<Item> items() const;
    // Adds an item to the default collection with exactly these attributes (no schema name is
    // added), label and secret bytes.
    void plant(const std::string& label, const std::map<std::string, std::string>& attributes,
               const std::string& secret, const std::string& contentType = "text/plain") const;
    // Locks the default collection through the service's Lock method (which never prompts).
    void lockDefaultCollection() const;
    bool defaultCollectionLocked() const;

private:
    TempDir dir_;
    std::optional<PrivateSessionBus> ownBus_;
    std::string address_;
    std::optional<ChildProcess> daemon_;
};

}  // namespace rh::test
