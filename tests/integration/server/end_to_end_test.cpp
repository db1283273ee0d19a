// The whole service on one machine: the real remote-host program under Xvfb, with a password
// and unattended access stored in a private keyring, registered with the real remote-relay, and
// a controller scripted here that reaches the host only through the relay.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identity/security_tools.h"
#include "tests/integration/server/relay_program.h"
#include "tests/support/controller_messages.h"
#include "tests/support/desktop_session.h"
#include "tests/support/h264_stream.h"
#include "tests/support/moving_content.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"
#include "tests/support/websocket_client.h"
#include "tests/support/x_input_watcher.h"

namespace rh::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Holds non-ASCII characters and a space, so pairing succeeds only if this test and the host
// derive the proof from the same bytes.
const std::string kPassword = "岚舟 end-to-end 口令";
constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;

// Reads the first eight bytes, most significant first; the caller makes sure there are that many.
// The cast stops a byte of 0x80 or more from being sign-extended over the bits already gathered.
// Six zero bytes followed by 01 and 02 give 258.
std::uint64_t bigEndian64(const std::string& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

// Xvfb, a keyring holding the host's identity and password, the host's preferences, the relay,
// and the host registered with it; shared by the tests, which each leave the host unpaired.
class EndToEnd : public ::testing::Test {
protected:
    // Members are built in the order declared: the device ID is derived from the key above it, and
    // the constructor's body needs the desktop and the relay already running.
    struct Service {
        // The identity has to be in the keyring before the host starts, and the address needs the
        // relay's port, so the host is launched last.
        Service() {
            desktop.plantIdentity(key, kPassword);
            const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/browser/v2/socket";
            host.emplace(std::vector<std::string>{RH_HOST_BINARY, "--relay", url}, desktop.options);
        }

        const std::string key = randomHex(32);
        const std::string deviceId = SecurityTools::deviceID(key);
        DesktopSession desktop{kUnattendedWithControl, screenWidth, screenHeight};
        // The registration poll alone, at one request per 200 ms, can make about 300 requests a
        // minute.
        RelayProgram relay{{"--connections-per-minute", "600"}};
        std::optional<ChildProcess> host;
        // Made once the host's window is up, so that they lie above it: the watcher covers the
        // screen, the changing window covers (100, 100)–(500, 400) of it.
        std::optional<XInputWatcher> watcher;
        std::optional<MovingContent> content;
    };

    // Runs once, before the first test. A host that does not register within 90 seconds is not
    // reported here; SetUp() then fails each test with the relay's log.
    static void SetUpTestSuite() {
        service_ = new Service;
        // Registered: a controller's connect reaches the host.
        const auto end = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < end && !registered()) std::this_thread::sleep_for(200ms);
        service_->watcher.emplace(service_->desktop.x.display());
        service_->content.emplace(service_->desktop.x.display());
    }

    // Deletion runs against the order of declaration: the two windows and the host go before the
    // relay and the desktop they depend on.
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // The line breaks on both sides make the match cover a whole line, so a count of 10 does not
    // pass for 1. A relay that does not answer counts as not registered.
    static bool registered() {
        const auto metrics = httpRequest(service_->relay.port(), "GET", "/metrics");
        return metrics && metrics->body.find("\nremote_relay_hosts 1\n") != std::string::npos;
    }

    // Checked again before each test, so a host lost during an earlier one shows up here and not
    // as a puzzling timeout later.
    void SetUp() override { ASSERT_TRUE(registered()) << service_->relay.log(); }

    Service& service() { return *service_; }

    // A controller from `source` that sent its connect.
    std::unique_ptr<WebSocketClient> connect(json request, const std::string& source = "127.0.0.1") {
        ClientOptions options;
        options.localAddress = source;
        auto controller = WebSocketClient::connect(service().relay.port(), "/browser/v2/controller", options);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is
        // recorded here and null is returned for the test to assert on.
        EXPECT_TRUE(controller);
        if (!controller) return nullptr;
        request["type"] = "connect";
        request["deviceId"] = service().deviceId;
        // Kept in the fixture because the proof must be made with the nonce of this very connect.
        request["nonce"] = nonce = randomNonce();
        controller->sendJSON(request);
        return controller;
    }

    // The controller's next message while the screen keeps changing; nothing after `timeout`.
    std::optional<WebSocketMessage> next(WebSocketClient& controller,
                                         std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // Each round waits at most 20 ms and then changes the window, so the host has
            // something new to send. Stream statistics are dropped, as they may arrive between any
            // two messages, and do not extend the deadline.
            if (auto message = controller.receive(20ms); message && !isStreamStats(*message)) return message;
            service().content->change();
        }
        return std::nullopt;
    }

    // A timeout or a binary message gives JSON null, and malformed text gives a discarded value
    // instead of an exception; neither equals an expected message, so comparisons fail.
    json nextJSON(WebSocketClient& controller) {
        const auto message = next(controller);
        if (!message || message->kind != WebSocketMessage::Kind::text) return nullptr;
        return json::parse(message->data, nullptr, false);
    }

    // Answers the challenge with a proof of `password` and returns the host's consent.
    json authenticate(WebSocketClient& controller, const std::string& password) {
        const json challenge = nextJSON(controller);
        EXPECT_EQ(challenge.value("type", ""), "challenge") << challenge;
        // No proof can be made without a salt; the null returned here matches no consent, so the
        // caller's check fails as well.
        if (!challenge.contains("salt")) return nullptr;
        EXPECT_EQ(challenge["iterations"], 600000);
        // The password itself is not sent. The proof combines it with this challenge's salt and
        // iterations and the nonce from connect().
        controller.sendJSON({{"type", "authenticate"},
                             {"proof", controllerProof(password, challenge["salt"].get<std::string>(),
                                                       challenge["iterations"], nonce)}});
        return nextJSON(controller);
    }

    // Belongs to the latest connect(), so a controller must authenticate before the next one
    // connects.
    std::string nonce;

private:
    // Static because GoogleTest makes a new fixture object for each test, while the service has to
    // outlive them all.
    static inline Service* service_ = nullptr;
};

TEST_F(EndToEnd, PairsStreamsVideoThatDecodesAndInjectsInput) {
    auto controller = connect({{"streamQuality", "hd"}, {"frameAck", true}, {"videoCodecs", {"h264-avcc"}}});
    ASSERT_TRUE(controller);
    EXPECT_EQ(authenticate(*controller, kPassword),
              (json{{"type", "consent"}, {"allow", true}, {"control", true}}));
    // The window of 6 limits how many frames may be outstanding without an acknowledgement; the
    // input loop below relies on it.
    EXPECT_EQ(nextJSON(*controller), (json{{"type", "accepted"},
                                           {"control", true},
                                           {"frameAck", true},
                                           {"streamQuality", "hd"},
                                           {"videoCodec", "h264-avcc"},
                                           {"videoWindow", 6}}));

    const json config = nextJSON(*controller);
    ASSERT_EQ(config.value("type", ""), "video-config") << config;
    EXPECT_FALSE(config.contains("offer"));
    EXPECT_EQ(config["width"], screenWidth);
    EXPECT_EQ(config["height"], screenHeight);
    // In this form of H.264 the decoder's parameter sets travel in the description, so annexB()
    // needs it together with the frames to build a stream ffmpeg can decode.
    const Bytes record = fromBase64(config["description"]);
    std::vector<Bytes> units;
    while (units.size() < 5) {
        const auto packet = next(*controller);
        ASSERT_TRUE(packet) << "frame " << units.size() + 1;
        ASSERT_EQ(packet->kind, WebSocketMessage::Kind::binary);
        // A packet is an eight-byte sequence number, one more byte, and then the frame. More than
        // nine bytes means the number can be read and the frame is not empty.
        ASSERT_GT(packet->data.size(), 9u);
        EXPECT_EQ(bigEndian64(packet->data), units.size() + 1);
        units.emplace_back(packet->data.begin() + 9, packet->data.end());
        // The frame has just been added, so the size equals its sequence number: 1 after the
        // first, 5 after the last.
        ASSERT_TRUE(controller->sendJSON({{"type", "frame-ack"}, {"seq", units.size()}}));
    }
    TempDir directory;
    const auto decoded = decodeWithFfmpeg(annexB(record, units), directory.path());
    ASSERT_TRUE(decoded.status) << "ffmpeg did not finish";
    EXPECT_EQ(*decoded.status, 0) << decoded.errors;
    // Four bytes a pixel: 1280 × 800 × 4 is 4,096,000 bytes a frame, 20,480,000 for five, so a
    // frame the decoder dropped would show.
    EXPECT_EQ(decoded.frames.size(), std::size_t{screenWidth} * screenHeight * 4 * units.size());

    // Input lands where the controller points, outside the changing window.
    auto& watcher = *service().watcher;
    // Forgets events delivered earlier, since every event collected below is checked against the
    // position sent here.
    watcher.clear();
    controller->sendJSON({{"type", "input"}, {"kind", "move"}, {"x", 0.75}, {"y", 0.75}});
    controller->sendJSON({{"type", "input"}, {"kind", "click"}, {"x", 0.75}, {"y", 0.75}, {"button", 0}});
    std::vector<XInputWatcher::Delivered> events;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // A click ends with the release, so once that is seen the move and the press should have been
    // collected too.
    auto released = [&] {
        for (const auto& e : events) {
            if (e.type == XInputWatcher::Delivered::Type::buttonRelease) return true;
        }
        return false;
    };
    while (!released() && std::chrono::steady_clock::now() < end) {
        const auto more = watcher.delivered(0.2);
        events.insert(events.end(), more.begin(), more.end());
        controller->receive(0ms);  // frames keep coming unacknowledged; six at most
    }
    ASSERT_TRUE(released()) << events.size() << " events";
    bool pressed = false;
    for (const auto& e : events) {
        // Positions run from the first pixel to the last: 0.75 × 1279 is 959.25 and 0.75 × 799 is
        // 599.25. The tolerance of 1 allows for rounding.
        EXPECT_NEAR(e.x, 959, 1);
        EXPECT_NEAR(e.y, 599, 1);
        // Button 0 in the controller's message is button 1 in X.
        if (e.type == XInputWatcher::Delivered::Type::buttonPress) pressed = e.button == 1;
    }
    EXPECT_TRUE(pressed) << "the primary button";
    EXPECT_TRUE(controller->close());
}

// The connect names no video codecs, so the acceptance has neither a codec nor a window, and
// pictures follow with no configuration message before them.
TEST_F(EndToEnd, SendsNumberedJpegPicturesWhenTheControllerTakesNoVideo) {
    auto controller = connect({{"streamQuality", "smooth"}, {"frameAck", true}});
    ASSERT_TRUE(controller);
    EXPECT_EQ(authenticate(*controller, kPassword)["allow"], true);
    EXPECT_EQ(
        nextJSON(*controller),
        (json{{"type", "accepted"}, {"control", true}, {"frameAck", true}, {"streamQuality", "smooth"}}));
    tjhandle decoder = tjInitDecompress();
    ASSERT_NE(decoder, nullptr);
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        const auto packet = next(*controller);
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->kind, WebSocketMessage::Kind::binary);
        // Here the picture starts right after the eight-byte number. At least 13 bytes leave five
        // or more for it, which keeps the reads of its last two bytes in range.
        ASSERT_GT(packet->data.size(), 12u);
        EXPECT_EQ(bigEndian64(packet->data), sequence);
        const auto* jpeg = reinterpret_cast<const unsigned char*>(packet->data.data()) + 8;
        const unsigned long size = packet->data.size() - 8;
        int width = 0, height = 0, subsampling = 0, colourspace = 0;
        EXPECT_EQ(tjDecompressHeader3(decoder, jpeg, size, &width, &height, &subsampling, &colourspace), 0);
        EXPECT_EQ(width, 1280) << "smooth keeps the longest side at 1280";
        EXPECT_EQ(height, 800);
        // FF D9 is the JPEG end marker. Only the header is parsed above, so this is what shows
        // that the picture was not cut short.
        EXPECT_EQ(jpeg[size - 2], 0xFF);
        EXPECT_EQ(jpeg[size - 1], 0xD9);
        ASSERT_TRUE(controller->sendJSON({{"type", "frame-ack"}, {"seq", sequence}}));
    }
    tjDestroy(decoder);
    EXPECT_TRUE(controller->close());
}

TEST_F(EndToEnd, RefusesWrongProofsAndLocksTheSourceOutAfterFive) {
    // Another loopback address: the lockout stays with this source.
    const std::string source = "127.0.0.2";
    // Each attempt needs a connection of its own, because the server closes it after refusing the
    // proof.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        auto controller = connect({{"streamQuality", "hd"}, {"frameAck", true}}, source);
        ASSERT_TRUE(controller);
        // The first proof is of a wrong password; the rest are not even that.
        if (attempt == 1) {
            EXPECT_EQ(authenticate(*controller, "not " + kPassword),
                      (json{{"type", "consent"}, {"allow", false}, {"control", false}}));
        } else {
            ASSERT_EQ(nextJSON(*controller).value("type", ""), "challenge");
            // Random digits spare the 600000 iterations a real proof costs, and must get the same
            // answer as a proof of a wrong password.
            controller->sendJSON({{"type", "authenticate"}, {"proof", randomHex(32)}});
            EXPECT_EQ(nextJSON(*controller),
                      (json{{"type", "consent"}, {"allow", false}, {"control", false}}));
        }
        EXPECT_TRUE(controller->serverCloseCode());
    }
    auto locked = connect({{"streamQuality", "hd"}, {"frameAck", true}}, source);
    ASSERT_TRUE(locked);
    // The sixth connect gets this error in place of a challenge, so no further proof can be tried.
    EXPECT_EQ(nextJSON(*locked), (json{{"type", "error"}, {"code", "rate-limited"}, {"retryAfter", 60}}));

    // The right password from elsewhere still gets in.
    auto controller = connect({{"streamQuality", "hd"}, {"frameAck", true}});
    ASSERT_TRUE(controller);
    EXPECT_EQ(authenticate(*controller, kPassword)["allow"], true);
    EXPECT_TRUE(controller->close());
}

}  // namespace
}  // namespace rh::test
