// A real pairing streams an Xvfb screen through the test relay: the host with its WebSocket
// client and its screen capture (X11, libjpeg-turbo, x264) against the relay playing the
// controller, which checks every message and decodes what it receives.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_controller.h"
#include "platform/linux/net/beast_websocket.h"
#include "platform/linux/codec/jpeg.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/codec/x264_session.h"
#include "tests/support/controller_messages.h"
#include "tests/support/counting_queue_factory.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/fake_state_file.h"
#include "tests/support/fake_event_poster.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_secret_store.h"
#include "tests/support/fake_task_queue.h"
#include "tests/support/h264_stream.h"
#include "tests/support/moving_content.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"
#include "tests/support/virtual_main_loop.h"
#include "video/frame_wire.h"
#include "video/screen_capture.h"
#include "tests/support/owner_text.h"

namespace rh::test {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "correct horse 岚舟";

// Neither limit of the two qualities (1920, 1280) fits this screen, so each shows in the size.
constexpr int screenWidth = 1600;
constexpr int screenHeight = 900;

// The moving window's centre on the screen; its red and green stay near 0x33 and 0x66.
constexpr int windowCentreX = 300;
constexpr int windowCentreY = 250;

// The capture's main loop: its work is posted to the host's virtual loop, while its pacing reads
// the real clock, on which the capture's own timers run. The host's deadlines stay virtual.
class RealClockLoop final : public MainLoop {
public:
    explicit RealClockLoop(MainLoop& loop) : loop_(loop) {}
    void post(std::function<void()> task) override { loop_.post(std::move(task)); }
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override {
        return loop_.schedule(seconds, repeats, std::move(fire));
    }
    double uptime() const override { return monotonicUptime(); }

private:
    MainLoop& loop_;
};

std::uint64_t bigEndian64(const std::string& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

Bytes toBytes(const std::string& text, std::size_t from = 0) {
    return Bytes(text.begin() + static_cast<std::ptrdiff_t>(from), text.end());
}

// Expects a pixel of a BGRA or BGRX picture to show the moving window.
void expectWindowColour(const std::uint8_t* pixel) {
    EXPECT_NEAR(pixel[2], 0x33, 16) << "red";
    EXPECT_NEAR(pixel[1], 0x66, 16) << "green";
}

// Expects one complete JPEG file that decodes to a picture of the given size showing the screen.
void expectPicture(const Bytes& jpeg, int width, int height) {
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    tjhandle decoder = tjInitDecompress();
    ASSERT_NE(decoder, nullptr);
    int decodedWidth = 0;
    int decodedHeight = 0;
    int subsampling = 0;
    int colourspace = 0;
    const int header = tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &decodedWidth, &decodedHeight,
                                           &subsampling, &colourspace);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    const bool sized = header == 0 && decodedWidth == width && decodedHeight == height;
    const int decoded = sized ? tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, width * 4,
                                              height, TJPF_BGRX, 0)
                              : -1;
    if (decoded != 0) ADD_FAILURE() << tjGetErrorStr2(decoder);
    tjDestroy(decoder);
    ASSERT_EQ(header, 0);
    ASSERT_EQ(decodedWidth, width);
    ASSERT_EQ(decodedHeight, height);
    ASSERT_EQ(decoded, 0);
    const int x = windowCentreX * width / screenWidth;
    const int y = windowCentreY * height / screenHeight;
    expectWindowColour(pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4);
}

class StreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        salt_ = SecurityTools::hex(SecurityTools::random(16));
        verifier_ = SecurityTools::hex(SecurityTools::verifier(kPassword, *SecurityTools::bytes(salt_, 16)));
    }

    ~StreamTest() override {
        // The production way out: the connection and with it the capture end. Whatever the
        // capture's queues still do must be over before the display and the encoders go.
        if (host) host->terminate();
        loop.runPending();
        host.reset();
        connection.reset();
        EXPECT_TRUE(queues.allEnded()) << "the capture's queues end with the pairing";
        loop.runPending();
    }

    // Registers the host and pairs the relay's controller with it, the "accepted" message carrying
    // `negotiation`; returns once the host is connected.
    void pair(const nlohmann::json& negotiation) {
        secrets.item = Credentials{key, salt_, verifier_}.toJSON();
        prefs.values[PrefKey::service] = true;
        prefs.values[PrefKey::unattended] = true;
        host->setRelay(SecurityTools::relayOverride(relay.url()));
        host->launch();
        connection = relay.accept();
        ASSERT_TRUE(connection);

        ASSERT_TRUE(nextJSON()) << "the hello";
        ASSERT_TRUE(connection->sendJSON({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(key)}}));
        ASSERT_TRUE(pump([&] { return host->status().detail == T(Text::registered); }));

        const std::string nonce = randomNonce();
        ASSERT_TRUE(connection->sendJSON(offerMessage(offer, nonce)));
        auto challenge = nextJSON();
        ASSERT_TRUE(challenge);
        ASSERT_EQ((*challenge)["type"], "challenge");
        const auto answer = authenticateMessage(*challenge, kPassword, nonce);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(connection->sendJSON(*answer));
        const auto consent = nextJSON();
        ASSERT_TRUE(consent);
        ASSERT_EQ(*consent,
                  (nlohmann::json{{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", false}}));

        nlohmann::json accepted{{"type", "accepted"}, {"offer", offer}, {"control", false}};
        accepted.update(negotiation);
        ASSERT_TRUE(connection->sendJSON(accepted));
        ASSERT_TRUE(pump([&] { return host->status().title == T(Text::titleConnected); }));
        ASSERT_EQ(host->status().title, T(Text::titleConnected));
    }

    // Runs the main loop's posted work, keeping the screen changing, until `done` holds or 10
    // seconds passed.
    template <typename Pred>
    bool pump(Pred done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            loop.runPending();
            if (done()) return true;
            content.change();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    // The host's next message while its main loop runs and the screen keeps changing; nothing
    // when none came within `timeout`.
    std::optional<WebSocketMessage> next(std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            loop.runPending();
            if (auto message = connection->receive(5ms); message && !isStreamStats(*message)) return message;
            content.change();
        } while (std::chrono::steady_clock::now() < end);
        loop.runPending();
        auto message = connection->receive(0ms);
        return message && isStreamStats(*message) ? std::nullopt : message;
    }

    std::optional<nlohmann::json> nextJSON() {
        const auto message = next();
        if (!message || message->kind != WebSocketMessage::Kind::text) return std::nullopt;
        return nlohmann::json::parse(message->data, nullptr, false);
    }

    // The next message, which must be binary.
    std::optional<std::string> nextBinary(std::chrono::milliseconds timeout = 10s) {
        auto message = next(timeout);
        if (!message) return std::nullopt;
        EXPECT_EQ(message->kind, WebSocketMessage::Kind::binary) << message->data;
        if (message->kind != WebSocketMessage::Kind::binary) return std::nullopt;
        return std::move(message->data);
    }

    bool acknowledge(std::uint64_t sequence) {
        return connection->sendJSON({{"type", "frame-ack"}, {"offer", offer}, {"seq", sequence}});
    }

    static inline std::string salt_;
    static inline std::string verifier_;
    const std::string key = randomHex(32);
    const std::string offer = randomOfferID();

    XvfbServer xvfb{screenWidth, screenHeight};
    MovingContent content{xvfb.display()};
    VirtualMainLoop loop;
    RealClockLoop captureLoop{loop};
    CountingQueueFactory queues;
    TurboJpegEncoder jpeg;
    X264SessionFactory sessions;
    ScreenCapturePipelines pipelines{captureLoop, queues, jpeg, sessions};

    FakePreferences prefs;
    FakeSecretStore secrets;
    FakePermissions permissions;
    FakeComputerName computerName;
    FakeHostView view;
    FakeEventPoster events;
    FakeDesktopFactory desktops{events, std::make_shared<X11CaptureFactory>(xvfb.display())};
    ManualTaskQueueFactory hostQueues;
    FakeStateFile state;
    FakeSystemFiles files;
    TestRelay relay;
    BeastWebSocketFactory sockets;
    std::unique_ptr<HostController> host = std::make_unique<HostController>(
        HostPlatform{loop, prefs, secrets, permissions, computerName, view, sockets, desktops, pipelines, hostQueues, state, files});
    std::shared_ptr<RelayConnection> connection;
};

// How long a message that must not come is waited for: several capture and pacing intervals.
constexpr auto absence = 1500ms;

TEST_F(StreamTest, VideoIsAnnouncedNumberedWindowedAndDecodes) {
    pair({{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}});

    // The configuration comes before any packet.
    const auto config = next();
    ASSERT_TRUE(config);
    ASSERT_EQ(config->kind, WebSocketMessage::Kind::text) << "the first packet came before \"video-config\"";
    auto announced = nlohmann::json::parse(config->data);
    EXPECT_EQ(announced.size(), 6u) << announced;
    EXPECT_EQ(announced["type"], "video-config");
    EXPECT_EQ(announced["offer"], offer);
    EXPECT_EQ(announced["width"], screenWidth);
    EXPECT_EQ(announced["height"], screenHeight);
    ASSERT_TRUE(announced["description"].is_string());
    const Bytes record = fromBase64(announced["description"]);
    ASSERT_GE(record.size(), 7u);
    char codec[16];
    std::snprintf(codec, sizeof codec, "avc1.%02X%02X%02X", record[1], record[2], record[3]);
    EXPECT_EQ(announced["codec"], codec);

    std::vector<Bytes> units;
    // Takes the next packet, which must carry the next number; false when none came in time.
    auto take = [&]() -> bool {
        const auto packet = nextBinary();
        if (!packet) return false;
        const std::uint64_t expected = units.size() + 1;
        EXPECT_GT(packet->size(), 9u);
        if (packet->size() <= 9) return false;
        EXPECT_EQ(bigEndian64(*packet), expected);
        const auto flag = static_cast<std::uint8_t>((*packet)[8]);
        EXPECT_TRUE(flag == 0 || flag == 1) << int{flag};
        if (expected == 1) {
            EXPECT_EQ(flag, 1) << "the first frame is a key frame";
        }
        Bytes unit = toBytes(*packet, 9);
        EXPECT_TRUE(VideoWire::validAVCC(unit, flag == 1)) << "frame " << expected;
        units.push_back(std::move(unit));
        return true;
    };

    // Six frames fill the window; the seventh waits for an acknowledgement.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(take()) << "frame " << i + 1;
    EXPECT_FALSE(next(absence)) << "a seventh frame while six are unacknowledged";

    // A cumulative acknowledgement of 3 frees three places, no more.
    ASSERT_TRUE(acknowledge(3));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(take()) << "frame " << units.size() + 1;
    EXPECT_FALSE(next(absence)) << "a tenth frame while 4 to 9 are unacknowledged";

    // Acknowledging whatever arrived keeps the stream going.
    while (units.size() < 30) {
        ASSERT_TRUE(acknowledge(units.size()));
        ASSERT_TRUE(take()) << "frame " << units.size() + 1;
    }
    loop.runPending();
    EXPECT_EQ(host->status().title, T(Text::titleConnected));

    // An independent decoder reads the whole stream without a complaint.
    TempDir directory;
    const auto decoded = decodeWithFfmpeg(annexB(record, units), directory.path());
    ASSERT_TRUE(decoded.status) << "ffmpeg did not finish";
    EXPECT_EQ(*decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    constexpr std::size_t frameBytes = std::size_t{screenWidth} * screenHeight * 4;
    ASSERT_EQ(decoded.frames.size(), frameBytes * units.size()) << "every frame decodes, at the screen's size";
    const auto* last = reinterpret_cast<const std::uint8_t*>(decoded.frames.data()) + frameBytes * (units.size() - 1);
    expectWindowColour(last + (std::size_t{windowCentreY} * screenWidth + windowCentreX) * 4);
}

TEST_F(StreamTest, ImagesWithAcknowledgementAreNumberedOneAtATime) {
    // smooth: the longest side is at most 1280.
    pair({{"frameAck", true}, {"streamQuality", "smooth"}});

    for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) {
        SCOPED_TRACE("picture " + std::to_string(sequence));
        const auto packet = nextBinary();
        ASSERT_TRUE(packet);
        ASSERT_GT(packet->size(), 8u);
        EXPECT_EQ(bigEndian64(*packet), sequence);
        expectPicture(toBytes(*packet, 8), 1280, 720);
        if (sequence <= 2) {
            EXPECT_FALSE(next(absence)) << "a second picture before the acknowledgement";
        }
        ASSERT_TRUE(acknowledge(sequence));
    }
    loop.runPending();
    EXPECT_EQ(host->status().title, T(Text::titleConnected));
}

TEST_F(StreamTest, ImagesWithoutAcknowledgementAreBareAndFollowTheSends) {
    pair(nlohmann::json::object());

    // Nothing is ever acknowledged: each completed send lets the next picture go.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const auto picture = nextBinary();
        ASSERT_TRUE(picture);
        expectPicture(toBytes(*picture), screenWidth, screenHeight);
    }
    loop.runPending();
    EXPECT_EQ(host->status().title, T(Text::titleConnected));
}

}  // namespace
}  // namespace rh::test
