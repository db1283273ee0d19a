/*
 * Checks the program's rules for video, flow control, negotiation, identity, pairing, input and
 * relay addresses against fixed inputs with known answers. Each group builds its own objects and
 * hands every result to `check`, which throws at the first mismatch, so later steps do not run.
 * The groups share only constants, so a step does not depend on state left by an earlier one.
 * Nothing is printed, and a normal return means that every step held.
 */
#include "diagnostics/self_test.h"

#include <limits>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "texts/host_error.h"
#include "identity/security_tools.h"
#include "input/input_rules.h"
#include "pairing/pairing_rules.h"
#include "pairing/stream_progress.h"
#include "protocol/inbound.h"
#include "relay/registration_failure.h"
#include "video/frame_credit.h"
#include "video/frame_wire.h"
#include "video/stream_quality.h"
#include "video/video_pacing.h"

namespace rh {
namespace {

using json = nlohmann::json;
using Bytes8 = std::vector<std::uint8_t>;

// Fixed inputs and their known answers. The answers were computed outside this program with
// Python's hashlib and hmac (see the README's diagnostics section for the commands).
constexpr const char* key1 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* key1ID = "5070258217";
constexpr const char* key2 = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";
constexpr const char* key2ID = "2878186059";
constexpr const char* password1 = "Correct-Horse-Battery-9";  // 23 ASCII characters
constexpr const char* password2 = "岚舟-remote-tests-1";      // 17 characters, 21 UTF-8 bytes
// `verifier1` belongs to `password1` with the salt starting at 0x00, `verifier2` to `password2`
// with the salt starting at 0xf0. Changing a password or a salt means computing the verifier and
// its proof again.
constexpr const char* verifier1 = "47a73a0db6ee0b8ee2f3d514567177c7c9635208c3f5864d2ed176cd14654658";
constexpr const char* verifier2 = "e9e0f695ba51d72241bc799837e773cb5a9e5abd9fa344e445aea1ee9dfc908d";
constexpr const char* nonce1 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* nonce2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Each proof fits one nonce and one verifier only: `proof1` goes with `nonce1` and `verifier1`,
// `proof2` with `nonce2` and `verifier2`.
constexpr const char* proof1 = "be281d7541fe4ea49e0218b6afafcb3b9a214f1b383151a051184873d6e3ff3b";
constexpr const char* proof2 = "01a04fdd29a87716bc684b1bd281dfae7ee356fbb06c30c0dd88b56755ab758b";
constexpr const char* offer1 = "0123456789abcdef0123456789abcdef";
constexpr const char* offer2 = "fedcba9876543210fedcba9876543210";

// Sixteen bytes counting up from `first`: 0x00 gives 00 to 0f, and 0xf0 gives f0 to ff, the
// highest start that does not wrap around.
Bytes salt(std::uint8_t first) {
    Bytes out(16);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Ends the run at the first check that does not hold, naming its step.
void check(bool holds, int step, const std::string& what) {
    if (!holds) throw HostError("step " + std::to_string(step) + ": " + what);
}

// Formats through a stream, so 0.049 reads as 0.049 in a message, where std::to_string would give
// 0.049000.
template <typename T>
std::string shown(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

void videoSizing() {
    // The source is 16:9 and both results keep that shape: hd halves 3840x2160, smooth takes a
    // third of it.
    const auto hd = dimensions(StreamQuality::hd, 3840, 2160);
    const auto smooth = dimensions(StreamQuality::smooth, 3840, 2160);
    check(hd == PictureSize{1920, 1080}, 1, "hd size of 3840x2160 is " + shown(hd.width) + "x" + shown(hd.height));
    check(smooth == PictureSize{1280, 720}, 1,
          "smooth size of 3840x2160 is " + shown(smooth.width) + "x" + shown(smooth.height));
}

// A four-byte big-endian length comes before each unit. The low five bits of the unit's first byte
// are its type: 0x41 gives 1, a non-IDR slice, and 0x65 gives 5, an IDR slice.
const Bytes8 nonIdr = {0, 0, 0, 2, 0x41, 0x9a};
const Bytes8 idr = {0, 0, 0, 2, 0x65, 0x88};

void accessUnits() {
    check(VideoWire::validAVCC(nonIdr, false) && !VideoWire::validAVCC(nonIdr, true), 2,
          "a non-IDR slice must be valid only as a non-key frame");
    check(VideoWire::validAVCC(idr, true) && !VideoWire::validAVCC(idr, false), 2,
          "an IDR slice must be valid only as a key frame");
    // Every case is tried as a non-key frame, and where there is a slice it is a non-IDR one, so
    // the refusal must come from the named defect and not from the key flag. For example 0xC1 is
    // 0x41 with only the top bit added, and the bytes 0, 0, 1, 0x41 read as one length give 0x141,
    // or 321.
    const std::vector<std::pair<const char*, Bytes8>> invalid = {
        {"empty data", {}},
        {"a zero length", {0, 0, 0, 0}},
        {"a length past the end", {0, 0, 0, 2, 0x41}},
        {"a length of 321 with no unit", {0, 0, 1, 0x41}},
        {"the forbidden bit", {0, 0, 0, 1, 0xC1}},
        {"NAL type 0", {0, 0, 0, 1, 0x00}},
        {"a stray byte", {0, 0, 0, 2, 0x41, 0x9a, 0x00}},
    };
    for (const auto& [name, unit] : invalid) {
        check(!VideoWire::validAVCC(unit, false), 2, std::string("an access unit with ") + name + " was accepted");
    }
}

void packets() {
    // The sequence is eight big-endian bytes. 258 is 0x0102, so it ends in 1, 2, and a swapped
    // byte order would show. The last 1 is the key-frame flag; the image packet below has no such
    // byte and goes straight on to the picture.
    Bytes8 expected = {0, 0, 0, 0, 0, 0, 1, 2, 1};
    expected.insert(expected.end(), idr.begin(), idr.end());
    check(VideoWire::packet(idr, 258, true) == expected, 3, "the video packet for sequence 258 differs");
    const Bytes8 jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    check(FrameWire::packet(jpeg, 258) == Bytes8{0, 0, 0, 0, 0, 0, 1, 2, 0xFF, 0xD8, 0xFF, 0xD9}, 4,
          "the image packet for sequence 258 differs");
}

void sequenceNumbers() {
    const json largest = 9007199254740991ULL;
    check(FrameWire::sequence(&largest) == 9007199254740991ULL, 5, "2^53 - 1 was not accepted");
    // Each value breaks one rule: wrong type, zero, negative, fraction, not finite, or one past
    // the largest, 2^53. The boolean matters because a loose conversion would read it as 1.
    const std::vector<json> refused = {true, 0, -1, 1.5, std::numeric_limits<double>::infinity(), "1",
                                       9007199254740992ULL};
    for (const auto& value : refused) {
        check(!FrameWire::sequence(&value), 5, "sequence number " + value.dump() + " was accepted");
    }
}

void credits() {
    FrameCredit one(1);
    check(one.takeOne() && !one.takeOne(), 6, "a credit of 1 must allow exactly one take");
    one.returnCredits(1);
    check(one.takeOne(), 6, "a returned credit was not available");
    // The credit is empty here, so five returned credits must fill it to its limit of 1 and no
    // further.
    one.returnCredits(5);
    check(one.available() == 1, 6, "returned credits went above the limit");

    FrameCredit six(6);
    for (int i = 0; i < 6; ++i) check(six.takeOne(), 7, "take " + shown(i + 1) + " of 6 failed");
    check(!six.takeOne(), 7, "a seventh take succeeded");
    six.returnCredits(2);
    check(six.takeOne() && six.takeOne() && !six.takeOne(), 7, "returning 2 must allow exactly two takes");
}

void pacing() {
    FrameCredit credit(6);
    VideoPacing pacing(0.05);
    // With an interval of 0.05 s, 0.049 comes too early after the take at 0.0, while exactly 0.05
    // is enough. 0.06 is only 0.01 after that one, and 0.12 is 0.07 after it. Three takes succeed.
    const std::vector<std::pair<double, bool>> walk = {{0.0, true}, {0.049, false}, {0.05, true}, {0.06, false},
                                                       {0.12, true}};
    for (const auto& [at, expected] : walk) {
        // The message gives the opposite of `expected`, since it is used only when the answer was
        // wrong.
        check(pacing.take(at, true, credit) == expected, 8,
              "take at " + shown(at) + " answered " + (expected ? "no" : "yes"));
    }
    // The walk must have spent exactly three of the six credits. If refused takes had cost credit,
    // one of these would fail; if granted takes had cost none, the refusal below would not come.
    for (int i = 0; i < 3; ++i) check(credit.takeOne(), 8, "a remaining credit could not be taken");
    // Puts the last encode 0.67 s before the next attempt, so that only the missing credit can be
    // the reason for refusing it.
    pacing.lastEncodedAt = 0.33;
    check(!pacing.take(1.0, true, credit), 8, "an encode was allowed without credit");
    credit.returnCredits(1);
    // Same time as the refused attempt: a refusal must not count as an encode, or the interval
    // would now block this one.
    check(pacing.take(1.0, true, credit), 8, "an encode was refused after a credit came back");
    credit.returnCredits(1);
}

void cumulativeAcknowledgement() {
    StreamProgress progress;
    // Six frames are waiting, with sequences 1 to 6 and times 10 to 15.
    for (std::uint64_t n = 1; n <= 6; ++n) progress.videoPending.push_back({n, 9.0 + static_cast<double>(n)});
    // Nothing above 6 is waiting, so an acknowledgement of 7 must release nothing rather than all
    // six.
    check(progress.acknowledgeVideo(7) == 0, 9, "a frame never sent was released");
    check(progress.acknowledgeVideo(2) == 2 && progress.videoPending.front().sequence == 3, 9,
          "acknowledging 2 must release 1 and 2");
    // Late or repeated acknowledgements must report 0, because a frame counted twice would free
    // room in the window that does not exist.
    check(progress.acknowledgeVideo(1) == 0 && progress.acknowledgeVideo(2) == 0, 9, "a frame was released twice");
    check(progress.acknowledgeVideo(6) == 4 && progress.videoPending.empty(), 9,
          "acknowledging 6 must release the remaining four");
}

void negotiation() {
    struct Accepted {
        json members;
        bool frameAck, video;
        StreamQuality quality;
    };
    // A missing quality means hd, and a missing `frameAck` means no acknowledgements. Video is on
    // only when acknowledgement, quality, codec and window are all given.
    const std::vector<Accepted> accepted = {
        {json::object(), false, false, StreamQuality::hd},
        {{{"frameAck", true}}, true, false, StreamQuality::hd},
        {{{"frameAck", true}, {"streamQuality", "hd"}}, true, false, StreamQuality::hd},
        {{{"frameAck", true}, {"streamQuality", "smooth"}}, true, false, StreamQuality::smooth},
        {{{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}}, true, true,
         StreamQuality::hd},
        {{{"frameAck", true}, {"streamQuality", "smooth"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}}, true,
         true, StreamQuality::smooth},
    };
    for (const auto& c : accepted) {
        const auto terms = protocol::streamTerms(c.members);
        // Null when the terms were refused, so it is tested before its members are read.
        const auto* taken = std::get_if<protocol::StreamTerms>(&terms);
        check(taken && taken->frameAck == c.frameAck && taken->video == c.video && taken->quality == c.quality, 10,
              "negotiation of " + c.members.dump() + " gave another stream");
    }
    // Bad members must refuse the whole request, not fall back to a default. A null quality is
    // refused although a missing one is fine, the number 1 does not pass for true, and a window
    // without a codec is refused. The video cases each leave out or change one member of an
    // accepted set, with windows of 3 and 7 on either side of the accepted 6.
    const std::vector<json> refused = {
        {{"streamQuality", "tiny"}},
        {{"streamQuality", true}},
        {{"streamQuality", nullptr}},
        {{"frameAck", 1}},
        {{"videoWindow", 6}},
        {{"frameAck", true}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
        {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}},
        {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", true}},
        {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 3}},
        {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 7}},
        {{"frameAck", false}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
        {{"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
        {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "unsupported"}, {"videoWindow", 6}},
    };
    for (const auto& members : refused) {
        check(std::holds_alternative<protocol::StreamRefusal>(protocol::streamTerms(members)), 10,
              "negotiation of " + members.dump() + " was accepted");
    }
}

void singleFrameAcknowledgement() {
    StreamProgress progress;
    progress.pendingFrame = 2;
    // Pictures are matched by exact number, unlike the cumulative video acknowledgements: 1 leaves
    // picture 2 pending, and only 2 clears it.
    check(!progress.acknowledgeImage(1) && progress.pendingFrame == 2u, 11,
          "an acknowledgement of another picture cleared the pending picture");
    check(progress.acknowledgeImage(2) && !progress.pendingFrame, 11,
          "the matching acknowledgement did not clear the pending picture");
}

void registrationErrors() {
    const auto busy = [](const json& retry) {
        return json{{"type", "error"}, {"code", "registration-busy"}, {"retry", retry}};
    };
    check(RegistrationFailure::classify(busy(true), false).retry, 12, "a busy registration was not retried");
    // The second argument says whether registration has already succeeded; after that, even a busy
    // error that asks for a retry is final.
    check(!RegistrationFailure::classify(busy(true), true).retry, 12, "a retry was allowed once registered");
    // Only the JSON value true asks for a retry, not values that look like it, such as 1 or the
    // string.
    for (const json& retry : {json(false), json(1), json("true"), json(nullptr)}) {
        check(!RegistrationFailure::classify(busy(retry), false).retry, 12, "retry " + retry.dump() + " retried");
    }
    // Each of these is sent with `retry` true, so the refusal must come from the code itself. A
    // code outside the known set, the last one here, is reported as `protocol`.
    const std::vector<std::pair<std::string, std::string>> codes = {
        {"authentication-refused", "authentication-refused"}, {"protocol", "protocol"},
        {"rate-limited", "rate-limited"},   {"device-unavailable", "device-unavailable"},
        {"busy", "busy"},                   {"untrusted-response", "protocol"}};
    for (const auto& [code, reported] : codes) {
        const auto result = RegistrationFailure::classify({{"type", "error"}, {"code", code}, {"retry", true}}, false);
        check(!result.retry && result.code == reported, 12, "code " + code + " was classified as " + result.code);
    }
}

void identity() {
    check(SecurityTools::deviceID(key1) == key1ID, 13, "the first test key's device ID differs");
    check(SecurityTools::bytes(key1, 32).has_value(), 13, "the first test key does not decode");
    // Two characters are the right length for one byte, so the refusal must come from the G.
    check(!SecurityTools::bytes("0G", 1), 13, "\"0G\" decoded as hex");
    check(SecurityTools::deviceID(key2) == key2ID, 13, "the second test key's device ID differs");
}

void proofs() {
    const SecretBytes first = SecurityTools::verifier(password1, salt(0x00));
    check(SecurityTools::hex(first) == verifier1, 14, "the first verifier differs");
    check(SecurityTools::validProof(proof1, nonce1, first), 14, "the first proof was refused");
    const SecretBytes second = SecurityTools::verifier(password2, salt(0xf0));
    check(SecurityTools::hex(second) == verifier2, 14, "the second verifier differs");
    check(SecurityTools::validProof(proof2, nonce2, second), 14, "the second proof was refused");
    // `proof1` was made for `nonce1` and the first verifier, so it must fail against the second
    // pair.
    check(!SecurityTools::validProof(proof1, nonce2, second), 14, "a proof for another nonce was accepted");
    // Sixty-four zeros have the length and digits of a real proof, so the comparison has to refuse
    // them and not the format check.
    check(!SecurityTools::validProof(std::string(64, '0'), nonce1, second), 14, "a zero proof was accepted");
}

void offerMatch() {
    using PairingRules::ProofCheck;
    // If this decode failed, `value_or` below would pass empty bytes instead of dereferencing an
    // empty optional.
    const auto verifier = SecurityTools::bytes(verifier1, 32);
    // The nonce and proof are right and only the offer is another one. The answer must be
    // `ignored`, which is different from refusing a wrong proof.
    const json other = {{"type", "authenticate"}, {"offer", offer2}, {"nonce", nonce1}, {"proof", proof1}};
    check(PairingRules::checkProof(*protocol::parseAuthenticate(other), offer1, nonce1, verifier.value_or(Bytes())) ==
              ProofCheck::ignored,
          15, "an authentication naming another offer was matched");
    const json matching = {{"type", "authenticate"}, {"offer", offer1}, {"nonce", nonce1}, {"proof", proof1}};
    check(PairingRules::checkProof(*protocol::parseAuthenticate(matching), offer1, nonce1, verifier.value_or(Bytes())) ==
              ProofCheck::accepted,
          15,
          "the matching authentication was not accepted");
}

void inputRules() {
    // The rectangle covers x from 10 to 209 and y from 20 to 119. The position 1 must land on the
    // last point inside, 10 + 200 - 1 = 209, not on 210, which is already outside.
    const DisplayRect bounds{10, 20, 200, 100};
    check(InputRules::point(0, 0, bounds) == DisplayPoint{10, 20}, 16, "(0, 0) does not map to the first point");
    check(InputRules::point(1, 1, bounds) == DisplayPoint{209, 119}, 16, "(1, 1) does not map to the last point");

    const json yes = true, one = 1, two = 2;
    check(!InputRules::number(&yes), 17, "true was read as a number");
    check(!InputRules::button(&one) && InputRules::button(&two) == 2, 17, "buttons other than 0 and 2 were read");

    const auto& keys = InputRules::keys();
    // Gives -1 for a missing name because 0 is a real code, that of `KeyA`.
    const auto code = [&](const char* name) {
        auto found = keys.find(name);
        return found == keys.end() ? -1 : static_cast<int>(found->second);
    };
    // The count catches an entry added or lost by accident; a deliberate change to the map must
    // change it here too.
    check(keys.size() == 50, 18, "the key map has " + shown(keys.size()) + " entries");
    check(code("KeyA") == 0 && code("Digit9") == 25 && code("Delete") == 117, 18, "a key code differs");

    const json metaShift = {"meta", "shift"}, twice = {"meta", "meta"}, unknown = {"unknown"};
    check(InputRules::flags(&metaShift) == InputRules::EventFlags{0x120000}, 19, "meta and shift flags differ");
    // One repeated or unknown modifier makes the whole list invalid, and no partial flags come
    // back.
    check(!InputRules::flags(&twice) && !InputRules::flags(&unknown), 19, "invalid modifiers were accepted");

    const json down = {{"type", "input"}, {"kind", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}};
    // A copy that differs only in its button, so that the button alone decides between valid and
    // invalid.
    json otherButton = down;
    otherButton["button"] = 1;
    check(InputRules::valid(down) && !InputRules::valid(otherButton), 20, "button validity differs");
    check(!InputRules::valid({{"type", "input"}, {"kind", "scroll"}, {"dy", 11}}), 20, "a scroll of 11 was valid");
    check(!InputRules::valid({{"type", "input"}, {"kind", "text"}, {"text", ""}}), 20, "empty text was valid");

    // The emoji takes two UTF-16 units and follows 19 letters, so a plain cut after 20 units would
    // fall in the middle of its pair. The text has 25 units in all and needs at least two chunks.
    const std::string text = std::string(19, 'a') + "😀岚舟e\u0301";
    const auto chunks = InputRules::unicodeChunks(text);
    std::u16string joined;
    for (const auto& chunk : chunks) {
        // Must come first: it throws on an empty chunk, for which `back` and `front` below would
        // be undefined.
        check(!chunk.empty() && chunk.size() <= 20, 21, "a chunk has " + shown(chunk.size()) + " code units");
        check(!(chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF), 21, "a chunk ends inside a surrogate pair");
        check(!(chunk.front() >= 0xDC00 && chunk.front() <= 0xDFFF), 21, "a chunk starts inside a surrogate pair");
        joined += chunk;
    }
    // Joined in order, the chunks must give back every unit, so none was dropped, doubled or moved
    // at a cut.
    check(joined == std::u16string(19, u'a') + u"😀岚舟e\u0301", 21, "the chunks do not spell the text");
}

void relayAddress() {
    const RelayAddress accepted = SecurityTools::relayOverride("ws://127.0.0.1:18785/browser/v2/socket");
    check(accepted.port == 18785, 22, "the accepted relay has port " + shown(accepted.port));
    // These stray from the accepted address in the host, the scheme, the path and an added query,
    // in that order.
    for (const char* refused : {"ws://relay.invalid/browser/v2/socket", "http://127.0.0.1:18785/browser/v2/socket",
                                "ws://127.0.0.1:18785/browser/socket",
                                "ws://127.0.0.1:18785/browser/v2/socket?key=bad"}) {
        // The result is kept in a flag and checked after the try block, because `check` itself
        // throws HostError and the handler would take that for a refusal. An exception of another
        // type is not caught and ends the run.
        bool refusedIt = false;
        try {
            SecurityTools::relayOverride(refused);
        } catch (const HostError&) {
            refusedIt = true;
        }
        check(refusedIt, 22, std::string("the relay ") + refused + " was accepted");
    }
}

}  // namespace

// The calls follow the step numbers 1 to 22, so a failure at one step means that the lower ones
// held. Keep that order when adding a group.
void runSelfTestChecks() {
    videoSizing();
    accessUnits();
    packets();
    sequenceNumbers();
    credits();
    pacing();
    cumulativeAcknowledgement();
    negotiation();
    singleFrameAcknowledgement();
    registrationErrors();
    identity();
    proofs();
    offerMatch();
    inputRules();
    relayAddress();
}

}  // namespace rh
