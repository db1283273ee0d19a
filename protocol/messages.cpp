/*
 * Turns relay text into JSON and builds the JSON messages a host sends. Reading tries the text as
 * it stands and only on failure replaces escaped lone surrogates and parses once more. The host's
 * name goes through a tolerant UTF-8 decoder and encoder, so what reaches the hello is valid UTF-8
 * whatever bytes the computer name holds. The functions share no state and can be called in any
 * order.
 */
#include "protocol/messages.h"

#include <cstdint>

#include "identity/security_tools.h"
#include "protocol/wire.h"

namespace rh::protocol {
namespace {

// Appends the UTF-8 form of one scalar value.
void appendScalar(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one scalar at `i`, advancing it; malformed input gives U+FFFD and skips one byte.
std::uint32_t nextScalar(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // Every malformed case moves on by a single byte, so a valid character right after the damage
    // is still found. A name ending in E2 82 gives two U+FFFD: one for the cut sequence, one for
    // the stray continuation byte.
    if (i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // `minimum` rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values
    // above 0x10FFFF are not scalar values either.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape at `at` (which points at the backslash), if it is one.
std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at) {
    // The length test comes first, so `at` may lie at or past the end of the text, as it can when
    // the second half of a pair is looked for.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return std::nullopt;
        unit = unit << 4 | static_cast<unsigned>(digit);
    }
    return unit;
}

bool isHigh(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every escaped lone surrogate inside a string replaced by the escape of U+FFFD;
// nothing when there was none.
std::optional<std::string> withoutLoneSurrogates(std::string_view text) {
    std::string out;
    bool replaced = false;
    bool inString = false;
    // A small scanner that only tracks whether it is inside a string. It does not validate the
    // JSON; the parse that follows does.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            if (c == '"') inString = true;
            out += c;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            continue;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        const auto unit = escapedUnit(text, i);
        if (!unit) {
            // Any other escape: kept as it is, the escaped character included.
            out += c;
            if (i + 1 < text.size()) out += text[++i];
            continue;
        }
        if (isHigh(*unit)) {
            const auto next = escapedUnit(text, i + 6);
            if (next && isLow(*next)) {
                out.append(text.substr(i, 12));
                // The loop's own increment adds the twelfth character; the single escape below
                // likewise adds 5 for its 6.
                i += 11;
                continue;
            }
        }
        if (isHigh(*unit) || isLow(*unit)) {
            out += "\\uFFFD";
            replaced = true;
        } else {
            out.append(text.substr(i, 6));
        }
        i += 5;
    }
    // With nothing replaced, a second parse would fail just like the first, so the caller is told
    // to skip it.
    if (!replaced) return std::nullopt;
    return out;
}

}  // namespace

ReadMessage read(std::string_view text) {
    ReadMessage message;
    message.value = nlohmann::json::parse(text, nullptr, false);
    if (!message.value.is_discarded()) return message;
    if (const auto mended = withoutLoneSurrogates(text)) {
        message.value = nlohmann::json::parse(*mended, nullptr, false);
        // Text that is still not JSON after mending stays discarded and is not marked damaged.
        message.damaged = !message.value.is_discarded();
    }
    return message;
}

std::string helloName(const std::optional<std::string>& computerName) {
    std::string name;
    if (computerName) {
        std::size_t i = 0;
        // The limit counts scalars, not bytes, so no character is cut in half. Each U+FFFD put in
        // for a bad byte counts as one.
        for (std::size_t scalars = 0; scalars < wire::maximumNameScalars && i < computerName->size(); ++scalars) {
            appendScalar(name, nextScalar(*computerName, i));
        }
    }
    return name.empty() ? "Linux" : name;
}

nlohmann::json hello(const std::string& key, const std::string& name) {
    namespace member = wire::member;
    // nlohmann::json makes an object of a brace list whose elements are all pairs starting with a
    // string. The codec list is therefore spelled as an explicit array.
    return {{member::role, wire::hostRole},
            {member::key, key},
            {member::name, name},
            {member::passwordSet, true},
            {member::frameAck, true},
            {member::videoCodecs, nlohmann::json::array({wire::videoCodec})}};
}

nlohmann::json challenge(const std::string& offer, const std::string& salt) {
    namespace member = wire::member;
    return {{member::type, wire::type::challenge},
            {member::offer, offer},
            {member::salt, salt},
            {member::iterations, SecurityTools::pbkdf2Iterations}};
}

nlohmann::json awaitingConsent(const std::string& offer) {
    return {{wire::member::type, wire::type::awaitingConsent}, {wire::member::offer, offer}};
}

nlohmann::json consent(const std::string& offer, bool allow, bool control) {
    namespace member = wire::member;
    return {{member::type, wire::type::consent},
            {member::offer, offer},
            {member::allow, allow},
            {member::control, allow && control}};
}

nlohmann::json refusal(const std::string& offer) {
    return consent(offer, false, false);
}

nlohmann::json pairingError(const std::string& offer) {
    return {{wire::member::type, wire::type::error}, {wire::member::offer, offer}};
}

}  // namespace rh::protocol
