/*
 * Acts as a store where adding and updating are separate steps: add() succeeds only while there is
 * no item, update() only once there is one. Each call is counted first, then a failure set by the
 * test takes precedence over the item's state.
 */
#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace rh::test {

// One secret item in memory, with settable failures and counters.
class FakeSecretStore final : public SecretStore {
public:
    ReadResult read() override {
        ++reads;
        if (readFailure) return {ReadResult::Kind::failed, {}, *readFailure};
        if (!item) return {ReadResult::Kind::notFound, {}, {}};
        return {ReadResult::Kind::found, *item, {}};
    }
    std::optional<SecretStoreFailure> add(const std::string& newLabel, const std::string& data) override {
        ++adds;
        if (addFailure) return addFailure;
        // A second add leaves the stored data and label untouched.
        if (item) return SecretStoreFailure{4, std::string("already exists")};
        item = data;
        label = newLabel;
        return std::nullopt;
    }
    std::optional<SecretStoreFailure> update(const std::string& data) override {
        ++updates;
        if (updateFailure) return updateFailure;
        if (!item) return SecretStoreFailure{3, std::string("No such secret item")};
        // Replaces the data only; the label stays as add() set it.
        item = data;
        return std::nullopt;
    }

    std::optional<std::string> item;
    std::optional<std::string> label;
    std::optional<SecretStoreFailure> readFailure;
    std::optional<SecretStoreFailure> addFailure;
    std::optional<SecretStoreFailure> updateFailure;
    int reads = 0;
    int adds = 0;
    int updates = 0;
};

}  // namespace rh::test
