/*
 * Reads, checks, encodes and creates the record of the device key and the optional password
 * verifier. loadOrCreate passes the stored text through fromJSON and then validate: the first
 * looks only at JSON types, the second at lengths and at which fields occur together. A new key is
 * made only when the store reports no item, because replacing a record that merely failed to load
 * would change the device's identity.
 */
#include "identity/credentials.h"

#include <nlohmann/json.hpp>

#include "platform/secret_text.h"

#include "identity/security_tools.h"
#include "texts/owner_texts.h"

namespace rh {
namespace {

// Damaged means the record was parsed but breaks a rule of validate; unreadable means fromJSON
// could not make a record of it.
HostError damagedRecord() { return HostError(std::string(text(Text::keyringRecordDamaged))); }
HostError unreadableRecord() { return HostError(std::string(text(Text::keyringRecordUnreadable))); }

// A member that is missing or null is absent; a string is kept; anything else refuses the record.
bool readOptionalString(const nlohmann::json& object, const char* name, std::optional<std::string>& out) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Credentials::~Credentials() {
    if (verifier) wipe(*verifier);
}

void Credentials::validate() const {
    bool valid = SecurityTools::bytes(key, 32).has_value();
    // Salt and verifier stand or fall together: either one without the other is damaged, while a
    // record with neither is a valid one without a password.
    if (salt) {
        valid = valid && SecurityTools::bytes(*salt, 16) && verifier && SecurityTools::bytes(*verifier, 32);
    } else {
        valid = valid && !verifier;
    }
    if (!valid) throw damagedRecord();
}

std::string Credentials::toJSON() const {
    nlohmann::json object = nlohmann::json::object();
    object["key"] = key;
    if (salt) object["salt"] = *salt;
    if (verifier) object["verifier"] = *verifier;
    // The JSON object holds its own copy of the verifier, which the record's destructor does not
    // reach. It is wiped after dump has read it, on the failing path too.
    const auto wipeCopy = [&object] {
        if (const auto copy = object.find("verifier"); copy != object.end()) wipe(copy->get_ref<std::string&>());
    };
    try {
        std::string text = object.dump();
        wipeCopy();
        return text;
    } catch (const nlohmann::json::exception& error) {
        wipeCopy();
        // Only text that is not UTF-8 gets here; the owner sees the encoder's own words.
        throw HostError(error.what());
    }
}

std::optional<Credentials> Credentials::fromJSON(const std::string& text) {
    auto object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;

    auto key = object.find("key");
    if (key == object.end() || !key->is_string()) return std::nullopt;
    Credentials record;
    record.key = key->get<std::string>();
    // The result is kept instead of returned at once, so that the wipe below also runs for a
    // refused record, for example one with a number as salt and a string as verifier.
    const bool read = readOptionalString(object, "salt", record.salt) &&
                      readOptionalString(object, "verifier", record.verifier);
    // The parsed copy of the verifier goes with the parser's object.
    if (auto copy = object.find("verifier"); copy != object.end() && copy->is_string()) {
        wipe(copy->get_ref<std::string&>());
    }
    if (!read) return std::nullopt;
    return record;
}

namespace IdentityKeyring {

HostError failure(std::int32_t status, const std::optional<std::string>& description) {
    const std::string reason =
        description && !description->empty() ? *description : std::string(text(Text::keyringUnknownError));
    return HostError(format(Text::keyringUnreachable, {std::to_string(status), reason}));
}

Credentials loadOrCreate(SecretStore& store) {
    SecretStore::ReadResult found = store.read();
    switch (found.kind) {
        case SecretStore::ReadResult::Kind::found: {
            auto record = Credentials::fromJSON(found.data);
            // The raw text contains the verifier too, so it is wiped before either check below can
            // throw.
            wipe(found.data);
            if (!record) throw unreadableRecord();
            record->validate();
            return *record;
        }
        case SecretStore::ReadResult::Kind::failed:
            throw failure(found.failure);
        case SecretStore::ReadResult::Kind::notFound:
            break;
    }

    // Only a store that reports no item at all gets a new identity.
    Credentials record;
    record.key = SecurityTools::hex(SecurityTools::random(32));
    std::string data = record.toJSON();
    // The record is returned only once the store has accepted it; otherwise the host would run
    // under an ID that is gone at the next start.
    if (auto refused = store.add(label, data)) throw failure(*refused);
    return record;
}

}  // namespace IdentityKeyring
}  // namespace rh
