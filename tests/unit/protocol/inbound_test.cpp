/*
 * Feeds hand-built JSON messages to the inbound parsers and checks what each one takes, refuses or
 * passes on. Offers, authentications, frame acknowledgements and acceptances come back as an empty
 * optional when a member they depend on is unusable, while the result of parseInput is read
 * directly, odd members included. The stream negotiation is also tested by itself through
 * streamTerms, whose result holds either StreamTerms or a StreamRefusal with its reason;
 * parseAccepted carries the same two alternatives in its stream member. Most tests run over a
 * table of cases built around the well-formed identifiers kOffer and kNonce.
 */
#include "protocol/inbound.h"

#include <gtest/gtest.h>

#include <string>

namespace rh::protocol {
namespace {

using nlohmann::json;

// Identifiers in their accepted form: 32 lowercase hex digits for an offer and 64 for a nonce. The
// parser is held to these exact lengths, so 30 digits for the offer or 66 for the nonce are
// refused.
const std::string kOffer(32, 'a');
const std::string kNonce(64, 'b');

// Each refused row spoils one identifier and leaves the other good, so a failure points at a
// single rule. Thirty-two letters 'A' have the right length but the wrong case, and thirty-two
// letters 'g' lie outside the hex digits. An extra member does no harm here, unlike in a
// frame-ack.
TEST(ParseOffer, TakesOnlyIdentifiersOfTheirExactForm) {
    const struct {
        const char* name;
        json message;
        bool taken;
    } cases[] = {
        {"both", {{"type", "offer"}, {"offer", kOffer}, {"nonce", kNonce}}, true},
        {"other members ignored", {{"type", "offer"}, {"offer", kOffer}, {"nonce", kNonce}, {"x", 1}}, true},
        {"no nonce", {{"type", "offer"}, {"offer", kOffer}}, false},
        {"no offer", {{"type", "offer"}, {"nonce", kNonce}}, false},
        {"short offer", {{"type", "offer"}, {"offer", std::string(30, 'a')}, {"nonce", kNonce}}, false},
        {"long nonce", {{"type", "offer"}, {"offer", kOffer}, {"nonce", kNonce + "bb"}}, false},
        {"uppercase offer", {{"type", "offer"}, {"offer", std::string(32, 'A')}, {"nonce", kNonce}}, false},
        {"not hex", {{"type", "offer"}, {"offer", std::string(32, 'g')}, {"nonce", kNonce}}, false},
        {"numeric nonce", {{"type", "offer"}, {"offer", kOffer}, {"nonce", 1}}, false},
        {"U+FFFD", {{"type", "offer"}, {"offer", "\uFFFD"}, {"nonce", kNonce}}, false},
    };
    for (const auto& c : cases) {
        const auto parsed = parseOffer(c.message);
        EXPECT_EQ(parsed.has_value(), c.taken) << c.name;
        // EXPECT_EQ lets the test go on after a mismatch, so this guard is what keeps an empty
        // optional from being dereferenced.
        if (parsed) {
            EXPECT_EQ(parsed->offer, kOffer) << c.name;
            EXPECT_EQ(parsed->nonce, kNonce) << c.name;
        }
    }
}

// An answer needs only its offer; a nonce or proof of another type counts as missing, which the
// pairing refuses.
TEST(ParseAuthenticate, KeepsWhatIsMissingForThePairingToRefuse) {
    const auto full = parseAuthenticate({{"type", "authenticate"}, {"offer", kOffer}, {"nonce", kNonce}, {"proof", "p"}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->offer, kOffer);
    EXPECT_EQ(full->nonce, kNonce);
    EXPECT_EQ(full->proof, "p");
    // The offer alone decides whether there is a result: a numeric nonce and a boolean proof are
    // not converted but read as nullopt.
    const auto bare = parseAuthenticate({{"type", "authenticate"}, {"offer", kOffer}, {"nonce", 1}, {"proof", true}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->nonce, std::nullopt);
    EXPECT_EQ(bare->proof, std::nullopt);
    // A good proof does not make up for an offer that is absent or not a string; the whole parse
    // comes back empty.
    EXPECT_FALSE(parseAuthenticate({{"type", "authenticate"}, {"nonce", kNonce}, {"proof", "p"}}));
    EXPECT_FALSE(parseAuthenticate({{"type", "authenticate"}, {"offer", 1}, {"proof", "p"}}));
}

TEST(ParseFrameAck, ExactlyThreeMembersAndAUsableSequence) {
    const struct {
        json message;
        std::optional<std::uint64_t> sequence;
    } cases[] = {
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 7}}, 7},
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 7.0}}, 7},
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 9007199254740991ULL}}, 9007199254740991ULL},
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 9007199254740992ULL}}, std::nullopt},
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 0}}, std::nullopt},
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"seq", "7"}}, std::nullopt},
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"seq", 7}, {"x", 1}}, std::nullopt},
        {{{"type", "frame-ack"}, {"offer", kOffer}, {"x", 7}}, std::nullopt},
        {{{"type", "frame-ack"}, {"offer", 1}, {"seq", 7}}, std::nullopt},
        {{{"offer", kOffer}, {"seq", 7}, {"x", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseFrameAck(c.message);
        // Reduces the result to an optional sequence, so taken and refused rows share one
        // comparison. The rows have no names, hence the dumped message in the failure text.
        EXPECT_EQ(parsed ? std::optional(parsed->sequence) : std::nullopt, c.sequence) << c.message.dump();
        if (parsed) {
            EXPECT_EQ(parsed->offer, kOffer);
        }
    }
}

TEST(ParseInput, ReadsTheEnvelopeAndKeepsTheEvent) {
    const json key = {{"type", "input"}, {"offer", kOffer}, {"kind", "key"}, {"key", "Enter"}, {"down", true}};
    const auto parsed = parseInput(key);
    EXPECT_EQ(parsed.offer, kOffer);
    EXPECT_EQ(parsed.kind, "key");
    // The event is the whole message, envelope members included, not just what is left after offer
    // and kind are read.
    EXPECT_EQ(parsed.event, key);
    // Still passed on, for the input rate to count and the input rules to refuse.
    const json odd = {{"type", "input"}, {"offer", 1}, {"kind", 1}};
    const auto unnamed = parseInput(odd);
    EXPECT_EQ(unnamed.offer, std::nullopt);
    EXPECT_EQ(unnamed.kind, std::nullopt);
    EXPECT_EQ(unnamed.event, odd);
}

TEST(ParseAccepted, NeedsItsOfferAndABooleanControl) {
    const auto parsed = parseAccepted({{"type", "accepted"}, {"offer", kOffer}, {"control", true}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->offer, kOffer);
    EXPECT_TRUE(parsed->control);
    // No negotiation member was sent, and that counts as valid terms rather than as a refusal.
    EXPECT_TRUE(std::holds_alternative<StreamTerms>(parsed->stream));
    EXPECT_FALSE(parseAccepted({{"type", "accepted"}, {"offer", kOffer}, {"control", 1}}));
    EXPECT_FALSE(parseAccepted({{"type", "accepted"}, {"offer", kOffer}}));
    EXPECT_FALSE(parseAccepted({{"type", "accepted"}, {"control", false}}));
    // Terms the host never offered still reach the pairing, as the refusal they are.
    const auto broken = parseAccepted({{"type", "accepted"}, {"offer", kOffer}, {"control", false}, {"frameAck", 1}});
    ASSERT_TRUE(broken);
    EXPECT_TRUE(std::holds_alternative<StreamRefusal>(broken->stream));
}

// A freshly accepted message: the caller's members are present and must be ignored here.
json accepted(json negotiation) {
    json message = {{"type", "accepted"}, {"offer", kOffer}, {"control", true}};
    // update would overwrite a member of the same name, so a case that used "type", "offer" or
    // "control" would change the base message. None below does.
    message.update(negotiation);
    return message;
}

// In the expected terms the first flag follows frameAck, and the second is true just for the rows
// that carry both videoCodec and videoWindow. Quality is hd unless "smooth" is asked for, which
// works without frameAck too. A window of 6.0 counts as 6.
TEST(StreamTermsTest, AcceptedCombinations) {
    struct Case {
        const char* name;
        json negotiation;
        StreamTerms terms;
    };
    const Case cases[] = {
        {"no negotiation keys", json::object(), {false, false, StreamQuality::hd}},
        {"frameAck", {{"frameAck", true}}, {true, false, StreamQuality::hd}},
        {"frameAck false", {{"frameAck", false}}, {false, false, StreamQuality::hd}},
        {"frameAck hd", {{"frameAck", true}, {"streamQuality", "hd"}}, {true, false, StreamQuality::hd}},
        {"frameAck smooth", {{"frameAck", true}, {"streamQuality", "smooth"}}, {true, false, StreamQuality::smooth}},
        {"smooth alone", {{"streamQuality", "smooth"}}, {false, false, StreamQuality::smooth}},
        {"video hd",
         {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
         {true, true, StreamQuality::hd}},
        {"video smooth",
         {{"frameAck", true}, {"streamQuality", "smooth"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
         {true, true, StreamQuality::smooth}},
        {"video window 6.0",
         {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6.0}},
         {true, true, StreamQuality::hd}},
    };
    for (const auto& c : cases) {
        const auto terms = streamTerms(accepted(c.negotiation));
        const auto* taken = std::get_if<StreamTerms>(&terms);
        // The streamed text is evaluated only when the assertion fails, which is when the variant
        // holds the refusal. On a row that passes, this std::get would throw.
        ASSERT_NE(taken, nullptr) << c.name << ": " << std::get<StreamRefusal>(terms).reason;
        EXPECT_EQ(*taken, c.terms) << c.name;
    }
}

// Pins the order of the checks as well as their texts: frameAck first, then quality, then video.
// With frameAck 1 and quality "tiny" the reason is the one for frameAck; a full video negotiation
// with "tiny" gets the one for quality. A window without a codec is incomplete, whereas a codec
// with something else missing or wrong is invalid.
TEST(StreamTermsTest, RefusalsNameTheirCheck) {
    const std::string ackInvalid = "画面确认协商无效。";
    const std::string qualityInvalid = "画面清晰度协商无效。";
    const std::string videoInvalid = "视频协商参数无效。";
    const std::string videoIncomplete = "视频协商不完整。";
    // Accepted as it stands, being the "video hd" row of the test above. Each row made from it by
    // without or with therefore has exactly one thing wrong.
    const json video = {
        {"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}};
    const auto without = [&](const char* key) {
        // The rows share one const base, so each change is made to a copy.
        json changed = video;
        changed.erase(key);
        return changed;
    };
    const auto with = [&](const char* key, json value) {
        json changed = video;
        // Assigning nullptr keeps the member, with a null value. That is why "videoCodec null"
        // expects the invalid text, while erasing the codec expects the incomplete one.
        changed[key] = value;
        return changed;
    };
    struct Case {
        const char* name;
        json negotiation;
        std::string text;
    };
    const Case cases[] = {
        {"streamQuality tiny", {{"streamQuality", "tiny"}}, qualityInvalid},
        {"streamQuality HD", {{"streamQuality", "HD"}}, qualityInvalid},
        {"streamQuality true", {{"streamQuality", true}}, qualityInvalid},
        {"streamQuality null", {{"streamQuality", nullptr}}, qualityInvalid},
        {"streamQuality 1", {{"streamQuality", 1}}, qualityInvalid},
        {"frameAck 1", {{"frameAck", 1}}, ackInvalid},
        {"frameAck 0", {{"frameAck", 0}}, ackInvalid},
        {"frameAck \"true\"", {{"frameAck", "true"}}, ackInvalid},
        {"frameAck null", {{"frameAck", nullptr}}, ackInvalid},
        {"frameAck checked before quality", {{"frameAck", 1}, {"streamQuality", "tiny"}}, ackInvalid},
        {"videoWindow 6 alone", {{"videoWindow", 6}}, videoIncomplete},
        {"videoWindow without codec", without("videoCodec"), videoIncomplete},
        {"no streamQuality", without("streamQuality"), videoInvalid},
        {"no videoWindow", without("videoWindow"), videoInvalid},
        {"videoWindow true", with("videoWindow", true), videoInvalid},
        {"videoWindow 3", with("videoWindow", 3), videoInvalid},
        {"videoWindow 7", with("videoWindow", 7), videoInvalid},
        {"videoWindow 6.5", with("videoWindow", 6.5), videoInvalid},
        {"videoWindow \"6\"", with("videoWindow", "6"), videoInvalid},
        {"frameAck false", with("frameAck", false), videoInvalid},
        {"no frameAck", without("frameAck"), videoInvalid},
        {"videoCodec unsupported", with("videoCodec", "unsupported"), videoInvalid},
        {"videoCodec null", with("videoCodec", nullptr), videoInvalid},
        {"bad quality before video", with("streamQuality", "tiny"), qualityInvalid},
    };
    for (const auto& c : cases) {
        const auto terms = streamTerms(accepted(c.negotiation));
        const auto* refusal = std::get_if<StreamRefusal>(&terms);
        ASSERT_NE(refusal, nullptr) << c.name << " was accepted";
        EXPECT_EQ(refusal->reason, c.text) << c.name;
    }
}

}  // namespace
}  // namespace rh::protocol
