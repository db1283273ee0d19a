/*
 * Tests how an error received from the relay is turned into a code to report and a decision
 * whether to retry. Classification reads only the message and the flag saying whether registration
 * had already succeeded, so each case stands alone.
 */
#include "relay/registration_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace rh {
namespace {

using nlohmann::json;

TEST(RegistrationFailureTest, KnownCodesAreKeptAndEverythingElseIsProtocol) {
    // Runs over the class's own list, so a code added there is covered without a change here.
    for (const auto code : RegistrationFailure::knownCodes) {
        const json message = {{"type", "error"}, {"code", code}};
        EXPECT_EQ(RegistrationFailure::classify(message, false).code, code);
    }
    struct Case {
        const char* name;
        json message;
    };
    const Case cases[] = {
        {"no code", {{"type", "error"}}},
        {"unlisted code", {{"type", "error"}, {"code", "maintenance"}}},
        {"code in other case", {{"type", "error"}, {"code", "Busy"}}},
        {"numeric code", {{"type", "error"}, {"code", 429}}},
        {"null code", {{"type", "error"}, {"code", nullptr}}},
        {"not an object", json::array({"busy"})},
    };
    for (const auto& c : cases) {
        // Compares the whole result, so an unusable code must also come with no retry. The match
        // is exact: "Busy" is not taken for "busy".
        EXPECT_EQ(RegistrationFailure::classify(c.message, false),
                  (RegistrationFailure::Classification{"protocol", false}))
            << c.name;
    }
}

// Only the first row may retry; the others change the code, the retry member or the registration
// state. The value 1 and the string "true" do not count as true.
TEST(RegistrationFailureTest, RetryOnlyForABusyRegistrationBeforeRegistering) {
    struct Case {
        const char* name;
        json message;
        bool registered;
        bool retry;
    };
    const Case cases[] = {
        {"busy registration, retry true", {{"code", "registration-busy"}, {"retry", true}}, false, true},
        {"after registration", {{"code", "registration-busy"}, {"retry", true}}, true, false},
        {"retry 1", {{"code", "registration-busy"}, {"retry", 1}}, false, false},
        {"retry \"true\"", {{"code", "registration-busy"}, {"retry", "true"}}, false, false},
        {"retry false", {{"code", "registration-busy"}, {"retry", false}}, false, false},
        {"no retry member", {{"code", "registration-busy"}}, false, false},
        {"other code with retry", {{"code", "busy"}, {"retry", true}}, false, false},
        {"rate-limited with retry", {{"code", "rate-limited"}, {"retry", true}}, false, false},
        {"unlisted code with retry", {{"code", "registration-busy2"}, {"retry", true}}, false, false},
    };
    for (const auto& c : cases) {
        json message = c.message;
        // The table leaves out the type, which is the same for each row, and it is added to a copy
        // because the cases are const.
        message["type"] = "error";
        EXPECT_EQ(RegistrationFailure::classify(message, c.registered).retry, c.retry) << c.name;
    }
}

}  // namespace
}  // namespace rh
