/*
 * Checks the device's identity record from its text form up to the secret store that keeps it.
 * Reading has two stages: fromJSON() refuses text that is not in the record form, then validate()
 * refuses decoded values of the wrong shape, and loadOrCreate() reports each with its own message.
 * An empty store gets a new key-only record, whereas a bad record or a failing store raises an
 * error and leaves the stored item alone. The fake store counts reads, adds and updates, which
 * lets the tests show that nothing was written.
 */
#include "identity/credentials.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string_view>
#include <nlohmann/json.hpp>

#include "identity/security_tools.h"
#include "tests/support/fake_secret_store.h"
#include "tests/support/owner_text.h"

namespace rh {
namespace {

using std::nullopt;

// The message for a record that decodes but fails validate().
const std::string damagedText =
    test::T(Text::keyringRecordDamaged);
// The message for stored data that fromJSON() cannot turn into a record at all.
const std::string unreadableText =
    test::T(Text::keyringRecordUnreadable);

// The lengths matter to the cases below: 64 hex digits are 32 bytes for the key and the verifier,
// 32 digits are 16 bytes for the salt. Each contains letters, so upper() yields a text that really
// differs.
const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string salt = "0123456789abcdef0123456789abcdef";
const std::string verifier = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string upper(std::string text) {
    // toupper() is undefined for negative values other than EOF, which a plain char may hold,
    // hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Returns nullopt when the action throws nothing. Only HostError is caught, so an exception of
// another type escapes and fails the test instead of passing for a message.
std::optional<std::string> thrownMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const HostError& error) {
        return error.message();
    }
    return nullopt;
}

TEST(CredentialsValidate, EnforcesKeySaltAndVerifierShapes) {
    // Wrong lengths come from the valid constants: key.substr(2) drops two digits and leaves 31
    // bytes, the verifier in the salt's place is 32 bytes instead of 16, and the salt in the
    // verifier's place is 16 instead of 32. Salt and verifier must be both present or both absent,
    // and an empty string counts as present, so it fails on its shape.
    const struct {
        const char* name;
        Credentials record;
        bool valid;
    } cases[] = {
        {"key only", {key, nullopt, nullopt}, true},
        {"password set", {key, salt, verifier}, true},
        {"31-byte key", {key.substr(2), nullopt, nullopt}, false},
        {"33-byte key", {key + "00", nullopt, nullopt}, false},
        {"empty key", {"", nullopt, nullopt}, false},
        {"uppercase key", {upper(key), nullopt, nullopt}, false},
        {"salt without verifier", {key, salt, nullopt}, false},
        {"verifier without salt", {key, nullopt, verifier}, false},
        {"uppercase salt", {key, upper(salt), verifier}, false},
        {"uppercase verifier", {key, salt, upper(verifier)}, false},
        {"32-byte salt", {key, verifier, verifier}, false},
        {"16-byte verifier", {key, salt, salt}, false},
        {"empty salt and verifier", {key, "", ""}, false},
    };
    for (const auto& c : cases) {
        auto message = thrownMessage([&] { c.record.validate(); });
        if (c.valid) {
            EXPECT_EQ(message, nullopt) << c.name;
        } else {
            EXPECT_EQ(message, damagedText) << c.name;
        }
    }
}

TEST(CredentialsJSON, WritesKeyAlwaysAndPasswordMembersOnlyWhenPresent) {
    // Compared as exact text, so absent members must be left out, not written as null.
    EXPECT_EQ(Credentials({key, nullopt, nullopt}).toJSON(), R"({"key":")" + key + R"("})");

    // Parsed before the comparison, so the order of the members does not matter here.
    auto full = nlohmann::json::parse(Credentials{key, salt, verifier}.toJSON());
    EXPECT_EQ(full, (nlohmann::json{{"key", key}, {"salt", salt}, {"verifier", verifier}}));

    for (const Credentials& record : {Credentials{key, nullopt, nullopt}, Credentials{key, salt, verifier}}) {
        EXPECT_EQ(Credentials::fromJSON(record.toJSON()), record);
    }
}

TEST(CredentialsJSON, EncoderFailureCarriesTheEncodersDescription) {
    // The byte 0xFF cannot occur in UTF-8, so the JSON library refuses to write it.
    // thrownMessage() catches only HostError, so this also shows that toJSON() turns the library's
    // exception into one.
    auto message = thrownMessage([] { Credentials{"\xff", nullopt, nullopt}.toJSON(); });
    ASSERT_TRUE(message);
    // Looks for one word, as the rest of the sentence is the library's own wording.
    EXPECT_NE(message->find("UTF-8"), std::string::npos) << *message;
}

TEST(CredentialsJSON, ReadsTheRecordFormAndRefusesOthers) {
    // Decoding checks the form and the member types, not the shapes: "k" is far too short for a
    // key and a salt may stand alone, yet both decode, and validate() is left to refuse them. Null
    // means absent for salt and verifier, but the key has to be a string. A nullopt in `expected`
    // means the text is refused.
    const struct {
        const char* name;
        std::string text;
        std::optional<Credentials> expected;
    } cases[] = {
        {"key only", R"({"key":"k"})", Credentials{"k", nullopt, nullopt}},
        {"all members, any order and spacing", R"( { "verifier" : "v", "key" : "k", "salt" : "s" } )",
         Credentials{"k", "s", "v"}},
        {"extra members ignored", R"({"key":"k","version":2,"note":{"a":[1]}})",
         Credentials{"k", nullopt, nullopt}},
        {"null salt and verifier are absent", R"({"key":"k","salt":null,"verifier":null})",
         Credentials{"k", nullopt, nullopt}},
        {"half record still decodes", R"({"key":"k","salt":"s"})", Credentials{"k", "s", nullopt}},
        {"not JSON", "key=k", nullopt},
        {"empty", "", nullopt},
        {"truncated", R"({"key":"k")", nullopt},
        {"trailing text", R"({"key":"k"} x)", nullopt},
        {"array", R"([{"key":"k"}])", nullopt},
        {"string", R"("k")", nullopt},
        {"no key", R"({"salt":"s","verifier":"v"})", nullopt},
        {"key null", R"({"key":null})", nullopt},
        {"key number", R"({"key":12})", nullopt},
        {"salt number", R"({"key":"k","salt":12,"verifier":"v"})", nullopt},
        {"verifier boolean", R"({"key":"k","salt":"s","verifier":true})", nullopt},
        {"salt array", R"({"key":"k","salt":["s"]})", nullopt},
        {"invalid UTF-8", "{\"key\":\"\xff\"}", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Credentials::fromJSON(c.text), c.expected) << c.name;
}

// A record overwrites its verifier when it goes, its copies theirs. Shown with a text short enough
// to live inside the record itself, where its bytes can still be looked at once the record is gone.
TEST(CredentialsWipe, ARecordAndItsCopyOverwriteTheirVerifierWhenTheyGo) {
    const std::string_view secret = "v3rif";
    // Searches the raw bytes of the storage, which may be read as characters whatever object was
    // built there.
    const auto holds = [&](const unsigned char* bytes, std::size_t size) {
        return std::string_view(reinterpret_cast<const char*>(bytes), size).find(secret) != std::string_view::npos;
    };
    // The test owns the storage, so it can still be read after the destructor has run. Placement
    // new needs it aligned for a Credentials.
    alignas(Credentials) unsigned char first[sizeof(Credentials)];
    alignas(Credentials) unsigned char second[sizeof(Credentials)];
    auto* record = new (first) Credentials{key, salt, std::string(secret)};
    auto* copy = new (second) Credentials(*record);
    // Without this check the test could pass for nothing: a verifier kept on the heap would not be
    // found in the storage either before or after the destructor.
    ASSERT_TRUE(holds(first, sizeof first));
    ASSERT_TRUE(holds(second, sizeof second));
    // Objects made with placement new are not destroyed on their own, so the destructors are
    // called by hand. Both are needed, since each record has to overwrite its own verifier.
    record->~Credentials();
    copy->~Credentials();
    EXPECT_FALSE(holds(first, sizeof first));
    EXPECT_FALSE(holds(second, sizeof second));
}

TEST(IdentityKeyringFailure, NamesStatusAndDescription) {
    const std::string unknown = test::T(Text::keyringUnknownError);
    // A missing description and an empty one both fall back to the text for an unknown error,
    // while the status is shown in decimal even when it is 0 or negative.
    const struct {
        std::int32_t status;
        std::optional<std::string> description;
        std::string code;
        std::string shown;
    } cases[] = {
        {2, "Cannot get secret of a locked object", "2", "Cannot get secret of a locked object"},
        {-25308, "User interaction is not allowed.", "-25308", "User interaction is not allowed."},
        {3, nullopt, "3", unknown},
        {0, "", "0", unknown},
    };
    for (const auto& c : cases) {
        const std::string expected = format(Text::keyringUnreachable, {c.code, c.shown});
        // The two overloads, one taking the parts and one the store's failure, have to give the
        // same text.
        EXPECT_EQ(IdentityKeyring::failure(c.status, c.description).message(), expected);
        EXPECT_EQ(IdentityKeyring::failure(SecretStoreFailure{c.status, c.description}).message(), expected);
    }
}

// An empty store means a first run: one read finds nothing, then one add stores the new record.
TEST(IdentityKeyringLoad, FirstRunAddsExactlyOneKeyOnlyRecord) {
    test::FakeSecretStore store;
    Credentials record = IdentityKeyring::loadOrCreate(store);

    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(store.adds, 1);
    EXPECT_EQ(store.updates, 0);
    EXPECT_EQ(store.label, "岚舟澄屿远程中心设备身份与密码校验");
    ASSERT_TRUE(store.item);
    auto stored = nlohmann::json::parse(*store.item);
    ASSERT_TRUE(stored.is_object());
    // One member means that the stored text has neither a salt nor a verifier, not even as null.
    EXPECT_EQ(stored.size(), 1u) << *store.item;
    ASSERT_TRUE(stored["key"].is_string());
    EXPECT_EQ(stored["key"].get<std::string>(), record.key);
    // The key is random, so its form is checked in place of its value: it has to decode to exactly
    // 32 bytes.
    EXPECT_TRUE(SecurityTools::bytes(record.key, 32)) << record.key;
    EXPECT_FALSE(record.passwordSet());
    EXPECT_EQ(record.salt, nullopt);
    EXPECT_EQ(record.verifier, nullopt);

    // The next start reads the same record and writes nothing.
    EXPECT_EQ(IdentityKeyring::loadOrCreate(store), record);
    EXPECT_EQ(store.adds, 1);
    EXPECT_EQ(store.updates, 0);
}

TEST(IdentityKeyringLoad, ReadsValidRecordsWithoutWriting) {
    const struct {
        const char* name;
        std::string data;
        Credentials expected;
    } cases[] = {
        {"key only", R"({"key":")" + key + R"("})", {key, nullopt, nullopt}},
        {"password set", Credentials{key, salt, verifier}.toJSON(), {key, salt, verifier}},
        {"extra members", R"({"key":")" + key + R"(","future":true})", {key, nullopt, nullopt}},
        {"null password members",
         R"({"key":")" + key + R"(","salt":null,"verifier":null})",
         {key, nullopt, nullopt}},
    };
    for (const auto& c : cases) {
        test::FakeSecretStore store;
        store.item = c.data;
        EXPECT_EQ(IdentityKeyring::loadOrCreate(store), c.expected) << c.name;
        EXPECT_EQ(store.adds + store.updates, 0) << c.name;
        // The text is compared as it was stored, so rewriting it in a tidier form, without the
        // extra or null members, would fail too.
        EXPECT_EQ(store.item, c.data) << c.name;
    }
}

TEST(IdentityKeyringLoad, BadRecordsAreReportedAndNeverRewritten) {
    // The message tells which stage refused the data. A salt without a verifier decodes and then
    // fails validation, so it is damaged; a record without a key does not decode, so it is
    // unreadable. In the last case 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
    const struct {
        const char* name;
        std::string data;
        std::string message;
    } cases[] = {
        {"salt without verifier", R"({"key":")" + key + R"(","salt":")" + salt + R"("})", damagedText},
        {"verifier without salt", R"({"key":")" + key + R"(","verifier":")" + verifier + R"("})",
         damagedText},
        {"31-byte key", R"({"key":")" + key.substr(2) + R"("})", damagedText},
        {"uppercase key", R"({"key":")" + upper(key) + R"("})", damagedText},
        {"uppercase salt", Credentials{key, upper(salt), verifier}.toJSON(), damagedText},
        {"not JSON", "not a record", unreadableText},
        {"empty data", "", unreadableText},
        {"no key", R"({"salt":")" + salt + R"("})", unreadableText},
        {"salt as a number", R"({"key":")" + key + R"(","salt":5,"verifier":")" + verifier + R"("})",
         unreadableText},
        {"not UTF-8", std::string("{\"key\":\"\xc3\x28\"}"), unreadableText},
    };
    for (const auto& c : cases) {
        test::FakeSecretStore store;
        store.item = c.data;
        EXPECT_EQ(thrownMessage([&] { IdentityKeyring::loadOrCreate(store); }), c.message) << c.name;
        // A bad record must not be taken for a first run: a new key would give the device another
        // id, and replacing the item would lose the old data.
        EXPECT_EQ(store.adds, 0) << c.name;
        EXPECT_EQ(store.updates, 0) << c.name;
        EXPECT_EQ(store.item, c.data) << c.name;
    }
}

TEST(IdentityKeyringLoad, StoreFailuresGiveTheAccessTextAndCreateNothing) {
    const std::string locked = format(Text::keyringUnreachable, {"2", "Cannot get secret of a locked object"});
    const std::string unknown = format(Text::keyringUnreachable, {"-1", text(Text::keyringUnknownError)});

    // A read that fails is not the same as an empty store, so no record may be created: one may
    // exist behind the lock.
    test::FakeSecretStore failingRead;
    failingRead.readFailure = SecretStoreFailure{2, std::string("Cannot get secret of a locked object")};
    EXPECT_EQ(thrownMessage([&] { IdentityKeyring::loadOrCreate(failingRead); }), locked);
    EXPECT_EQ(failingRead.adds + failingRead.updates, 0);

    // Here the read finds nothing and the add fails. `adds` counts the attempt, so 1 also shows
    // that it was not repeated, and the caller gets the error instead of a record that was not
    // stored.
    test::FakeSecretStore failingAdd;
    failingAdd.addFailure = SecretStoreFailure{-1, nullopt};
    EXPECT_EQ(thrownMessage([&] { IdentityKeyring::loadOrCreate(failingAdd); }), unknown);
    EXPECT_EQ(failingAdd.adds, 1);
    EXPECT_EQ(failingAdd.item, nullopt);
}

}  // namespace
}  // namespace rh
