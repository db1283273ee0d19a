/*
 * Pins down the identity helpers with fixed inputs: strict hex decoding, device IDs, password
 * verifiers, proof checks and the choice of relay address. Most tests walk a table and compare one
 * call per row, naming the row on failure, so one bad row does not hide the next. The tables build
 * on each other: the hex decoder makes the salts and verifiers, and the verifiers produced in the
 * PBKDF2 table are the keys of the proof table. A change to the decoder or the derivation
 * therefore shows up in several tests at once.
 */
#include "identity/relay_config.h"
#include "identity/security_tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "texts/host_error.h"

namespace rh {
namespace {

using namespace std::string_literals;

// The byte count is taken from the text itself, so "0a" asks for one byte. Text the decoder
// refuses leaves no value, and value() then throws, which fails the calling test instead of
// letting it run on with a wrong salt or key. Pass only non-empty lowercase hex of even length.
Bytes fromHex(const std::string& text) {
    return SecurityTools::bytes(text, text.size() / 2).value();
}

// A count of zero or less gives an empty string. repeat("00", 32) gives 64 characters, the hex
// spelling of a 32-byte key.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(SecurityToolsRandom, GivesTheRequestedCountOfFreshBytes) {
    for (std::size_t count : {1u, 16u, 32u}) EXPECT_EQ(SecurityTools::random(count).size(), count);
    // Two 32-byte draws collide with probability 2^-256.
    EXPECT_NE(SecurityTools::random(32), SecurityTools::random(32));
}

struct BytesCase {
    const char* name;
    // Held as std::string rather than a C string so that the row with an embedded NUL keeps its
    // full length of two.
    std::string text;
    // Counts decoded bytes, not characters: the text has to be exactly twice this long.
    std::size_t count;
    // An absent value means the decoder must refuse the text.
    std::optional<std::vector<std::uint8_t>> expected;
};

TEST(SecurityToolsBytes, DecodesOnlyStrictLowercaseHex) {
    // Four times 16 digits make 64, or 32 bytes. The length rows vary this to 63, 65 and 66 digits
    // while still asking for 32 bytes.
    const std::string key = repeat("0123456789abcdef", 4);
    // Most refused rows have the right byte length, so the digit check alone must reject them:
    // "0g" is two bytes for count 1, and the two fullwidth characters take six UTF-8 bytes for
    // count 3. The NUL row needs the s suffix, because a plain literal would end at the NUL and
    // fail on length instead. Empty text is refused even at count 0, where its length would match.
    const BytesCase cases[] = {
        {"single byte", "0a", 1, std::vector<std::uint8_t>{0x0a}},
        {"high nibble first", "f0", 1, std::vector<std::uint8_t>{0xf0}},
        {"every digit", "0123456789abcdef", 8,
         std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"32 bytes", key, 32, fromHex(key)},
        {"right text, wrong count", "0a", 32, std::nullopt},
        {"uppercase digit", "0A", 1, std::nullopt},
        {"uppercase among lowercase", "0a0B", 2, std::nullopt},
        {"one digit short", key.substr(1), 32, std::nullopt},
        {"one digit long", key + "0", 32, std::nullopt},
        {"one byte long", key + "00", 32, std::nullopt},
        {"letter past f", "0g", 1, std::nullopt},
        {"prefix", "0x0a", 2, std::nullopt},
        {"leading space", " 0a", 1, std::nullopt},
        {"sign", "+1", 1, std::nullopt},
        {"separator", "0a:0b", 2, std::nullopt},
        {"embedded NUL", "0\0"s, 1, std::nullopt},
        // Two characters, but three UTF-8 bytes.
        {"non-ASCII, right character count", "a\u00e9", 1, std::nullopt},
        // One character whose two UTF-8 bytes match the length.
        {"non-ASCII, right byte count", "\u00e9", 1, std::nullopt},
        {"fullwidth digits", "\uff10\uff41", 3, std::nullopt},
        {"empty at count 0", "", 0, std::nullopt},
        {"empty at count 1", "", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecurityTools::bytes(c.text, c.count), c.expected) << c.name;
    }
}

TEST(SecurityToolsHex, FormatsEachByteAsTwoLowercaseDigits) {
    // The bytes 0x00 and 0x0a show that a leading zero digit is kept; without padding the text
    // would be shorter and could not be decoded again.
    EXPECT_EQ(SecurityTools::hex({0x00, 0x0a, 0xab, 0xff, 0x10}), "000aabff10");
    // Formatting accepts an empty list although decoding refuses the empty text, so the round trip
    // below holds only for non-empty input.
    EXPECT_EQ(SecurityTools::hex({}), "");
    const Bytes all = [] {
        Bytes b;
        // The counter is an int because a one-byte counter would wrap from 255 to 0 and never
        // reach 256.
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return b;
    }();
    // Covers each possible byte value once: 256 bytes become 512 digits and must decode to the
    // same list.
    EXPECT_EQ(SecurityTools::bytes(SecurityTools::hex(all), 256), all);
}

// Known answers computed outside the code under test, in the order of the table:
// clang-format off
//   python3 -c "import hashlib; [print(k, int.from_bytes(hashlib.sha256(k.encode()).digest()[:8], 'big') % 9000000000 + 1000000000) for k in ['00'*32, 'ff'*32, '0123456789abcdef'*4, '0123456789ABCDEF'*4]]"
// clang-format on
TEST(SecurityToolsDeviceID, MatchesIndependentlyComputedIDs) {
    const struct {
        std::string key;
        std::string id;
    } cases[] = {
        {repeat("00", 32), "2609938223"},
        {repeat("ff", 32), "1257438481"},
        {repeat("0123456789abcdef", 4), "6956827626"},
        // The same key bytes spelled in uppercase: the ID is taken from the text, so it differs.
        {repeat("0123456789ABCDEF", 4), "4858789707"},
    };
    for (const auto& c : cases) EXPECT_EQ(SecurityTools::deviceID(c.key), c.id) << c.key;
}

// In the formula given above, the remainder lies between 0 and 8999999999. Adding 1000000000 moves
// it to 1000000000 through 9999999999, which is why an ID has ten digits without padding and
// cannot start with zero.
TEST(SecurityToolsDeviceID, IsAlwaysTenDigitsWithoutLeadingZero) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        std::string id = SecurityTools::deviceID(SecurityTools::hex(SecurityTools::random(32)));
        // Stops the test on a wrong length, so front() below is never called on an empty string.
        ASSERT_EQ(id.size(), 10u) << id;
        EXPECT_NE(id.front(), '0') << id;
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        seen.insert(id);
    }
    // Leaves room for a chance repeat, though one is unlikely: 500 draws form 124750 pairs over
    // nine billion IDs, or about 0.00001 expected repeats. At least 491 distinct IDs are required,
    // so a derivation that ignores much of its input fails here.
    EXPECT_GT(seen.size(), 490u);
}

// Known answers computed outside the code under test, in the order of the table:
// clang-format off
//   python3 -c "import hashlib; [print(hashlib.pbkdf2_hmac('sha256', p.encode('utf-8'), s, 600000, 32).hex()) for p, s in [('岚舟Remote密码2024!', bytes(range(16))), ('岚舟Remote密码2024!', bytes(range(16, 32))), ('caf\u00e9 au lait', bytes(range(16))), ('cafe\u0301 au lait', bytes(range(16)))]]"
// clang-format on
TEST(SecurityToolsVerifier, MatchesIndependentlyComputedPBKDF2) {
    // These are the byte runs 0 to 15 and 16 to 31, the same salts as in the command above;
    // changing one side means recomputing the expected values.
    const Bytes salt = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes otherSalt = fromHex("101112131415161718191a1b1c1d1e1f");
    // The first two rows differ only in salt and the last two only in spelling. The accented
    // letter is the bytes C3 A9 when precomposed, but 65 CC 81 when decomposed, and the password
    // goes into the derivation as those bytes.
    const struct {
        const char* name;
        std::string password;
        Bytes salt;
        std::string expected;
    } cases[] = {
        {"ASCII and Chinese", "岚舟Remote密码2024!", salt,
         "8df58e8f4d0855eafee6778fb5467a5238c4bf062a5c4ec3f6803239d29231c9"},
        {"same password, other salt", "岚舟Remote密码2024!", otherSalt,
         "345ed47bdf8b0c8b8090f55143fe25660ba77f622a1354bf7ecf635d60f40f80"},
        // No normalisation: precomposed and decomposed spellings derive different verifiers.
        {"precomposed e-acute", "caf\u00e9 au lait", salt,
         "0f7042a4a208e3b46317bf88f71949e9b7d82d875151baa7a4e6eb627224728d"},
        {"decomposed e-acute", "cafe\u0301 au lait", salt,
         "a9fd3f970a05aa670502d76e236fc0ddef3c725a203592aeaa85f8609af91264"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecurityTools::hex(SecurityTools::verifier(c.password, c.salt)), c.expected) << c.name;
    }
}

// Known answers computed outside the code under test: the MAC of the nonce text, of the nonce
// bytes, of the other nonce's text, of the uppercase nonce text, and of the nonce text under an
// empty key, with v the verifier of the Chinese-and-ASCII password above:
// clang-format off
//   python3 -c "import hashlib, hmac; v = hashlib.pbkdf2_hmac('sha256', '岚舟Remote密码2024!'.encode('utf-8'), bytes(range(16)), 600000, 32); n = 'a5'*16 + '3c'*16; [print(hmac.new(k, m, 'sha256').hexdigest()) for k, m in [(v, n.encode()), (v, bytes.fromhex(n)), (v, ('5a'*32).encode()), (v, n.upper().encode()), (b'', n.encode())]]"
// clang-format on
TEST(SecurityToolsValidProof, AcceptsOnlyTheLowercaseMACOfTheNonceText) {
    // Both verifiers are copied from the first two rows of the PBKDF2 table, same password with
    // different salts. If that derivation changes, the MACs below must be recomputed too.
    const Bytes verifier = fromHex("8df58e8f4d0855eafee6778fb5467a5238c4bf062a5c4ec3f6803239d29231c9");
    const Bytes otherVerifier = fromHex("345ed47bdf8b0c8b8090f55143fe25660ba77f622a1354bf7ecf635d60f40f80");
    // The MAC covers these 64 characters of text, not the 32 bytes they spell. The MAC over the
    // decoded bytes is kept below to prove that the two are told apart.
    const std::string nonce = "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a53c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";
    const std::string otherNonce = repeat("5a", 32);
    const std::string proof = "5730566b65e99c1289c79368a0bbfbae91e8706d61bd9bb8811dd851aef47a3d";
    const std::string proofOverNonceBytes =
        "82b8160e9960bfd0c65048cf2f1be3a4ddc54f36f5c36bd92145e0775878b138";
    const std::string proofForOtherNonce = "899c130c3cb4cecc9093beaaa51b0ac243ddb986f8fc704a174d1a868fbe2806";
    const std::string upperNonce = "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A53C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C";
    const std::string proofOverUpperNonce =
        "d94dd0b36a30d8120baab448ebfe9962a9d190c66290719928129dc82bed345a";
    // A correct MAC for an empty key, so the row that uses it can only be refused by a check on
    // the verifier itself, not by a mismatch.
    const std::string proofWithEmptyKey = "2472fe769291bf20764789bab4da53725747e72e9bee88bcef1557a908cac2a9";

    std::string upperProof = proof;
    // Only the letters a to f change, so the value of the proof stays the same and just its
    // spelling differs. The cast to unsigned char is needed because toupper is undefined for
    // negative values other than EOF.
    for (char& c : upperProof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The second valid row matters for the refusals: it shows that the other nonce is acceptable
    // in itself, so the later row that pairs it with the first proof fails on the mismatch alone.
    // The uppercase nonce likewise comes with its own correct MAC, which leaves its case as the
    // only ground for refusal.
    const struct {
        const char* name;
        std::string proof;
        std::string nonce;
        Bytes verifier;
        bool valid;
    } cases[] = {
        {"correct proof", proof, nonce, verifier, true},
        {"other nonce's proof for its own nonce", proofForOtherNonce, otherNonce, verifier, true},
        {"uppercase proof", upperProof, nonce, verifier, false},
        {"proof over the decoded nonce bytes", proofOverNonceBytes, nonce, verifier, false},
        {"correct proof against another nonce", proof, otherNonce, verifier, false},
        {"correct proof against another verifier", proof, nonce, otherVerifier, false},
        {"uppercase nonce with its own MAC", proofOverUpperNonce, upperNonce, verifier, false},
        {"proof one digit short", proof.substr(1), nonce, verifier, false},
        {"proof with trailing newline", proof + "\n", nonce, verifier, false},
        {"nonce one byte short", proof, nonce.substr(2), verifier, false},
        {"empty proof", "", nonce, verifier, false},
        {"empty verifier with its MAC", proofWithEmptyKey, nonce, Bytes{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecurityTools::validProof(c.proof, c.nonce, c.verifier), c.valid) << c.name;
    }
}

// Compared in full with each refusal below, so a change to the wording in the program has to be
// repeated here.
const char* const relayRefusal = "--relay 仅允许受控本地测试：ws://127.0.0.1:<端口>/browser/v2/socket。";

TEST(SecurityToolsRelayOverride, AcceptsTheLoopbackTestForm) {
    // Ports 1 and 65535 are the two ends of the accepted range; their neighbours 0 and 65536 are
    // in the refused list.
    const struct {
        std::string text;
        std::uint16_t port;
    } cases[] = {
        {"ws://127.0.0.1:18785/browser/v2/socket", 18785},
        {"ws://127.0.0.1:1/browser/v2/socket", 1},
        {"ws://127.0.0.1:65535/browser/v2/socket", 65535},
    };
    for (const auto& c : cases) {
        RelayAddress address = SecurityTools::relayOverride(c.text);
        EXPECT_EQ(address.text, c.text);
        EXPECT_EQ(address.scheme, "ws");
        EXPECT_EQ(address.host, "127.0.0.1");
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.path, "/browser/v2/socket");
        EXPECT_FALSE(address.secure());
    }
}

TEST(SecurityToolsRelayOverride, RefusesEverythingElseWithOneText) {
    // Other spellings of the loopback host, such as localhost, 127.1 and [::1], are refused, so
    // the host has to match as text. A bare "?" or "#" at the end is refused as well: an empty
    // query or fragment still counts as present.
    const char* const refused[] = {
        "http://127.0.0.1:18785/browser/v2/socket",
        "wss://127.0.0.1:18785/browser/v2/socket",
        "WS://127.0.0.1:18785/browser/v2/socket",
        "ws://localhost:18785/browser/v2/socket",
        "ws://127.0.0.2:18785/browser/v2/socket",
        "ws://127.1:18785/browser/v2/socket",
        "ws://[::1]:18785/browser/v2/socket",
        "ws://relay.example.com:18785/browser/v2/socket",
        "ws://127.0.0.1:18785/browser/socket",
        "ws://127.0.0.1:18785/browser/v2/socket/",
        "ws://127.0.0.1:18785/browser/v2/Socket",
        "ws://127.0.0.1:18785/browser%2Fv2/socket",
        "ws://127.0.0.1:18785",
        "ws://127.0.0.1:18785/browser/v2/socket?key=bad",
        "ws://127.0.0.1:18785/browser/v2/socket?",
        "ws://127.0.0.1:18785/browser/v2/socket#top",
        "ws://127.0.0.1:18785/browser/v2/socket#",
        "ws://user@127.0.0.1:18785/browser/v2/socket",
        "ws://user:secret@127.0.0.1:18785/browser/v2/socket",
        "ws://@127.0.0.1:18785/browser/v2/socket",
        "ws://127.0.0.1/browser/v2/socket",
        "ws://127.0.0.1:/browser/v2/socket",
        "ws://127.0.0.1:0/browser/v2/socket",
        "ws://127.0.0.1:65536/browser/v2/socket",
        "ws://127.0.0.1:99999999999999999999999/browser/v2/socket",
        "ws://127.0.0.1:18785x/browser/v2/socket",
        " ws://127.0.0.1:18785/browser/v2/socket",
        "ws://127.0.0.1:18785/browser/v2/socket ",
        "ws://127.0.0.1:18785/browser/v2/socket\n",
        "ws://127.0.0.1:18785/browser/v2/so cket",
        "//127.0.0.1:18785/browser/v2/socket",
        "ws:127.0.0.1:18785/browser/v2/socket",
        "127.0.0.1:18785",
        "",
    };
    for (const char* text : refused) {
        try {
            SecurityTools::relayOverride(text);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // texts are still tried.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const HostError& error) {
            EXPECT_EQ(error.message(), relayRefusal) << text;
        }
    }
}

TEST(RelayAddresses, DefaultEndpointAndControllerPageUseTheBuildRelayHost) {
    const RelayAddress& address = defaultRelayAddress();
    // The macro has to expand to a string literal, since it is joined to its neighbours at compile
    // time. It may carry a port, which the branches below allow for.
    EXPECT_EQ(address.text, "wss://" RH_RELAY_HOST "/browser/v2/socket");
    EXPECT_EQ(address.scheme, "wss");
    EXPECT_TRUE(address.secure());
    EXPECT_EQ(address.path, "/browser/v2/socket");
    const std::string configured = RH_RELAY_HOST;
    // Without a colon the whole setting is the host and the port falls back to 443. With one, as
    // in "h:8443", host and port are split and must join back to the same text, so the port has to
    // be written without leading zeros.
    if (configured.find(':') == std::string::npos) {
        EXPECT_EQ(address.host, configured);
        EXPECT_EQ(address.port, 443);
    } else {
        EXPECT_EQ(address.host + ":" + std::to_string(address.port), configured);
    }
    // The page keeps the configured host and port but moves from wss to https, with the device ID
    // in the query.
    EXPECT_EQ(controllerPage(address, "1234567890"), "https://" RH_RELAY_HOST "/?device=1234567890");
}

}  // namespace
}  // namespace rh
