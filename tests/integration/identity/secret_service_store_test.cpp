// The credential store against a real gnome-keyring-daemon on a private D-Bus session bus.
#include "platform/linux/keyring/secret_service_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "identity/credentials.h"
#include "identity/security_tools.h"
#include "tests/support/keyring.h"
#include "tests/support/owner_text.h"

namespace rh {
namespace {

using Item = test::PrivateKeyring::Item;

// Shown for a record that can be read as JSON with a key but whose values break the rules, such as
// a key of the wrong length.
const std::string damagedText =
    test::T(Text::keyringRecordDamaged);
// Shown when no usable fields can be read: not JSON, no key, or a field of the wrong type.
const std::string unreadableText =
    test::T(Text::keyringRecordUnreadable);
// The keyring access text around its "{status}：{description}" piece.
const std::string accessText = test::T(Text::keyringUnreachable);
// The text is cut at its first and last "{}", and the + 2 steps over the braces. With "A {}：{} B"
// the prefix would be "A " and the suffix " B", so a message can be checked without knowing the
// service's own wording.
const std::string accessPrefix = accessText.substr(0, accessText.find("{}"));
const std::string accessSuffix = accessText.substr(accessText.rfind("{}") + 2);

// The attributes expected on a created item, compared as a whole, so an extra or missing one
// fails.
const std::map<std::string, std::string> storedAttributes = {
    {"service", "com.velmorasolen.remote.host"},
    {"account", "host-identity-v2"},
    {"xdg:schema", "com.velmorasolen.remote.host"},
};

// 64 lowercase hexadecimal digits. The bad records below are made by changing this valid key or
// leaving it out.
const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string salt = "0123456789abcdef0123456789abcdef";
const std::string verifier = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Anything that could wait for a prompter gets this long before the test gives up.
constexpr auto promptDeadline = std::chrono::seconds(30);

// The outcome of one start-up load: the record, or the owner-facing message.
struct LoadOutcome {
    // After load() exactly one of the two is set.
    std::optional<Credentials> record;
    std::optional<std::string> message;
};

// Turns the HostError of a failed load into a value, so that a test can compare it and a worker
// thread can hand it back. Other exceptions pass through.
LoadOutcome load(SecretStore& store) {
    LoadOutcome outcome;
    try {
        outcome.record = IdentityKeyring::loadOrCreate(store);
    } catch (const HostError& error) {
        outcome.message = error.message();
    }
    return outcome;
}

class SecretServiceStoreTest : public ::testing::Test {
protected:
    // Not to be called after withinDeadline() has timed out, since the keyring is gone then. The
    // tests of locked loading assert keyring_ first.
    test::PrivateKeyring& keyring() { return *keyring_; }

    // Runs `action` on another thread and waits a bounded time. If it does not finish (a
    // prompt being waited for), the keyring and its bus are torn down to break the wait, and
    // the process ends rather than hangs.
    template <typename T>
    T withinDeadline(std::function<T()> action) {
        // The future of std::async waits for its task when destroyed, so leaving this function
        // with the action stuck would hang; that is why the wait must be broken or the process
        // ended.
        auto future = std::async(std::launch::async, std::move(action));
        if (future.wait_for(promptDeadline) == std::future_status::ready) return future.get();
        ADD_FAILURE() << "the secret store did not answer within " << promptDeadline.count() << " s";
        keyring_.reset();
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
        return future.get();
    }

    // Declared before store_, because the store's initializer asks it for the bus address.
    std::unique_ptr<test::PrivateKeyring> keyring_ = std::make_unique<test::PrivateKeyring>();
    SecretServiceStore store_{keyring_->busAddress()};
};

// Checks the stored item field by field, then starts again on the same keyring and expects the
// same identity.
TEST_F(SecretServiceStoreTest, FirstRunCreatesOneKeyOnlyItemThatLaterRunsRead) {
    ASSERT_TRUE(keyring().items().empty());

    LoadOutcome first = load(store_);
    ASSERT_TRUE(first.record) << first.message.value_or("");

    std::vector<Item> items = keyring().items();
    ASSERT_EQ(items.size(), 1u);
    const Item& item = items.front();
    EXPECT_EQ(item.collection, "/org/freedesktop/secrets/collection/login");
    EXPECT_EQ(item.label, "岚舟澄屿远程中心设备身份与密码校验");
    EXPECT_EQ(item.attributes, storedAttributes);
    EXPECT_EQ(item.contentType, "text/plain");
    ASSERT_TRUE(item.secret);
    auto stored = nlohmann::json::parse(*item.secret);
    ASSERT_TRUE(stored.is_object());
    // With no password set, the record holds the key and nothing else; the printed secret shows
    // what was added.
    EXPECT_EQ(stored.size(), 1u) << *item.secret;
    ASSERT_TRUE(stored["key"].is_string()) << *item.secret;
    const std::string storedKey = stored["key"].get<std::string>();
    EXPECT_EQ(storedKey.size(), 64u);
    // npos means that no character outside the lowercase hexadecimal digits was found.
    EXPECT_EQ(storedKey.find_first_not_of("0123456789abcdef"), std::string::npos) << storedKey;
    EXPECT_EQ(storedKey, first.record->key);
    EXPECT_FALSE(first.record->passwordSet());

    // A later start, through the session bus named by the environment, reads the same key and
    // leaves the item as it was.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring().busAddress());
    // Built without an address, so it has to find the bus through the variable set above.
    SecretServiceStore sessionStore;
    LoadOutcome second = load(sessionStore);
    ASSERT_TRUE(second.record) << second.message.value_or("");
    EXPECT_EQ(*second.record, *first.record);
    EXPECT_EQ(SecurityTools::deviceID(second.record->key), SecurityTools::deviceID(first.record->key));
    // Compares the whole list, so a second item or a rewritten one fails, even if the key is the
    // same.
    EXPECT_EQ(keyring().items(), items);
}

TEST_F(SecretServiceStoreTest, RecordWithoutTheSchemaNameIsFoundNotShadowed) {
    const std::string record = Credentials{key, salt, verifier}.toJSON();
    // The item lacks xdg:schema. A search that also required the schema would miss it, and the
    // store would make a new identity beside it.
    keyring().plant("restored by hand",
                    {{"service", "com.velmorasolen.remote.host"}, {"account", "host-identity-v2"}}, record);
    const std::vector<Item> before = keyring().items();

    LoadOutcome outcome = load(store_);
    ASSERT_TRUE(outcome.record) << outcome.message.value_or("");
    EXPECT_EQ(*outcome.record, (Credentials{key, salt, verifier}));
    // The record is read as it is: neither a second item nor an added attribute is accepted.
    EXPECT_EQ(keyring().items(), before);
}

// One stored secret that must be refused, with the text the owner should see for it.
struct BadRecord {
    const char* name;
    std::string data;
    std::string message;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadRecord& record, std::ostream* out) {
    *out << record.name;
}

// Joins the keyring fixture with the parameter, so each bad record gets a fresh keyring.
class BadRecordTest : public SecretServiceStoreTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(BadRecordTest, IsReportedWithItsTextAndLeftByteForByte) {
    keyring().plant("岚舟澄屿远程中心设备身份与密码校验", storedAttributes, GetParam().data);
    const std::vector<Item> before = keyring().items();
    ASSERT_EQ(before.size(), 1u);
    // Makes sure that the keyring kept the planted bytes, including a zero byte and invalid UTF-8,
    // so the test judges the store and not the planting.
    ASSERT_EQ(before.front().secret, GetParam().data);

    LoadOutcome outcome = load(store_);
    EXPECT_FALSE(outcome.record);
    EXPECT_EQ(outcome.message, GetParam().message);
    // A bad record is neither repaired nor replaced, since a new key over it would change the
    // device's identity.
    EXPECT_EQ(keyring().items(), before);
}

// The first four cases are valid JSON that breaks a rule: salt and verifier come together, the key
// has 64 digits, and they are lowercase. ShortKey drops two digits and leaves 62. In NotUTF8 the
// zero byte is added as a string of length 1, because a literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    Records, BadRecordTest,
    ::testing::Values(
        BadRecord{"SaltWithoutVerifier", R"({"key":")" + key + R"(","salt":")" + salt + R"("})", damagedText},
        BadRecord{"VerifierWithoutSalt", R"({"key":")" + key + R"(","verifier":")" + verifier + R"("})",
                  damagedText},
        BadRecord{"ShortKey", R"({"key":")" + key.substr(2) + R"("})", damagedText},
        BadRecord{"UppercaseKey",
                  R"({"key":"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"})",
                  damagedText},
        BadRecord{"NotJSON", "key=" + key, unreadableText},
        BadRecord{"NoKey", R"({"salt":")" + salt + R"(","verifier":")" + verifier + R"("})", unreadableText},
        BadRecord{"SaltNumber", R"({"key":")" + key + R"(","salt":16,"verifier":")" + verifier + R"("})",
                  unreadableText},
        BadRecord{"NotUTF8", std::string("{\"key\":\"\xff\xfe\"}\n") + std::string(1, '\0') + "\x01",
                  unreadableText},
        BadRecord{"Empty", "", unreadableText}),
    [](const ::testing::TestParamInfo<BadRecord>& param) { return std::string(param.param.name); });

// The item is created while the collection is open and the lock comes after it, so the second load
// meets an identity it cannot read.
TEST_F(SecretServiceStoreTest, LockedCollectionWithItemIsAnAccessFailureWithoutPrompt) {
    ASSERT_TRUE(load(store_).record);
    keyring().lockDefaultCollection();
    ASSERT_TRUE(keyring().defaultCollectionLocked());
    const std::vector<Item> before = keyring().items();

    LoadOutcome outcome = withinDeadline<LoadOutcome>([this] { return load(store_); });
    // A timeout has already been recorded as a failure; this keeps the lines below from using the
    // keyring it tore down.
    ASSERT_TRUE(keyring_);
    EXPECT_FALSE(outcome.record);
    ASSERT_TRUE(outcome.message);
    // Code 2 is the library's "is locked"; the description is the service's own message.
    EXPECT_TRUE(outcome.message->starts_with(accessPrefix + "2：")) << *outcome.message;
    EXPECT_TRUE(outcome.message->ends_with(accessSuffix)) << *outcome.message;
    // The fallback text for a failure without a description must not appear, so the service's
    // message has to reach the owner.
    EXPECT_EQ(outcome.message->find(test::T(Text::keyringUnknownError)), std::string::npos) << *outcome.message;

    // Nothing unlocked the collection and nothing was written.
    EXPECT_TRUE(keyring().defaultCollectionLocked());
    EXPECT_EQ(keyring().items(), before);
}

// Here no item exists, so the load cannot stop at an existing record and still must not end in a
// new identity.
TEST_F(SecretServiceStoreTest, LockedEmptyCollectionCreatesNothingWithoutPrompt) {
    keyring().lockDefaultCollection();

    LoadOutcome outcome = withinDeadline<LoadOutcome>([this] { return load(store_); });
    ASSERT_TRUE(keyring_);
    EXPECT_FALSE(outcome.record);
    ASSERT_TRUE(outcome.message);
    EXPECT_TRUE(outcome.message->starts_with(accessPrefix + "2：")) << *outcome.message;
    EXPECT_TRUE(outcome.message->ends_with(accessSuffix)) << *outcome.message;

    EXPECT_TRUE(keyring().defaultCollectionLocked());
    EXPECT_TRUE(keyring().items().empty());
}

TEST_F(SecretServiceStoreTest, UpdateReplacesOnlyTheSecretOfTheExistingItem) {
    // An update without an item is a failure and does not turn into an addition, as the empty list
    // shows.
    EXPECT_TRUE(store_.update("{}").has_value()) << "no item to update yet";
    EXPECT_TRUE(keyring().items().empty());

    ASSERT_TRUE(load(store_).record);
    std::vector<Item> before = keyring().items();
    const std::string replaced = Credentials{key, salt, verifier}.toJSON();
    auto failure = store_.update(replaced);
    // The streamed part is evaluated when the expectation fails, which is when failure holds a
    // value, so the arrows do not touch an empty optional.
    EXPECT_FALSE(failure) << failure->status << " " << failure->description.value_or("");

    std::vector<Item> after = keyring().items();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.front().secret, replaced);
    // Putting the new secret into the old snapshot leaves label, attributes and collection to be
    // compared: any other change fails.
    before.front().secret = replaced;
    EXPECT_EQ(after, before);

    keyring().lockDefaultCollection();
    auto locked = withinDeadline<std::optional<SecretStoreFailure>>([this] { return store_.update("{}"); });
    ASSERT_TRUE(locked);
    // The same code as for a load from a locked collection.
    EXPECT_EQ(locked->status, 2);
    EXPECT_TRUE(keyring().defaultCollectionLocked());
}

// Without a reachable Secret Service the store reports a failure, never a missing item, so no
// new identity is made over one that may exist.
TEST(SecretServiceStoreUnreachable, IsAFailureNotAMissingItem) {
    test::PrivateSessionBus bus;
    // libsecret takes the service's bus name from this variable; nothing owns or activates it.
    test::ScopedEnv absentName("SECRET_SERVICE_BUS_NAME", "org.velmorasolen.test.Absent");
    SecretServiceStore withoutService(bus.address());
    SecretServiceStore withoutBus("unix:path=/nonexistent/rh-test-bus");

    // Two ways to be unreachable: a running bus without the service, and an address where no bus
    // listens.
    for (SecretServiceStore* store : {&withoutService, &withoutBus}) {
        SecretStore::ReadResult read = store->read();
        EXPECT_EQ(read.kind, SecretStore::ReadResult::Kind::failed);
        // A failure carries a non-zero status, so it cannot be mistaken for success.
        EXPECT_NE(read.failure.status, 0);
        EXPECT_TRUE(read.failure.description) << read.failure.status;

        LoadOutcome outcome = load(*store);
        EXPECT_FALSE(outcome.record);
        ASSERT_TRUE(outcome.message);
        EXPECT_TRUE(outcome.message->starts_with(accessPrefix)) << *outcome.message;
        // Adding fails as well, so a caller that ignored the failed read still could not store a
        // second identity.
        EXPECT_TRUE(store->add("label", "{}").has_value());
    }
}

}  // namespace
}  // namespace rh
