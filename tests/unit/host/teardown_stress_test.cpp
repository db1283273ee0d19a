// Thousands of pairings ended at random moments while their captures run on real threads: in the
// middle of the start, of an encode, of a send. Everything but the threads is a fake, so the test
// is about teardown alone: no pairing may leave a thread waiting, a capture alive or a queue
// running. Built a second time under ThreadSanitizer by the CI script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host/host_controller.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/fake_state_file.h"
#include "platform/linux/serial_queue.h"
#include "tests/support/fake_compression_session.h"
#include "tests/support/fake_event_poster.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_secret_store.h"
#include "tests/support/fake_websocket.h"
#include "tests/support/thread_main_loop.h"
#include "tests/unit/host/pairing_fixture.h"
#include "video/frame_wire.h"
#include "video/screen_capture.h"

namespace rh::test {
namespace {

using namespace std::chrono_literals;

// How many pairings; RH_STRESS_PAIRINGS overrides it (scripts/stress.sh sets it for the
// ThreadSanitizer run).
int pairingCount() {
    if (const char* given = std::getenv("RH_STRESS_PAIRINGS")) return std::max(1, std::atoi(given));
    return 1000;
}

// A capture backend shaped like the X11 one: a timer on the capture queue reports a change at
// every tick, each take reads a new picture, and stop() waits for a tick in progress.
class TickingBackend final : public CaptureBackend {
public:
    std::optional<DisplaySize> mainDisplaySize() override { return DisplaySize{64, 48}; }
    void start(const CaptureOptions& options, std::shared_ptr<TaskQueue> queue, ChangeHandler changed,
               StopHandler) override {
        options_ = options;
        auto timer = queue->schedule(options.minimumInterval / 8, true, [changed] { changed(); });
        std::lock_guard guard(lock_);
        if (!stopped_) timer_ = std::move(timer);
    }
    std::optional<CapturedPicture> takePicture() override {
        auto buffer = std::make_shared<PixelBuffer>();
        buffer->width = options_.width;
        buffer->height = options_.height;
        buffer->stride = options_.width * 4;
        buffer->bytes.assign(static_cast<std::size_t>(buffer->stride) * options_.height, 0x40);
        return CapturedPicture{std::move(buffer), CaptureStatus::complete};
    }
    void stop() override {
        std::unique_ptr<Timer> timer;
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
            timer = std::move(timer_);
        }
        timer.reset();  // waits for a tick under way, as the X11 backend does
    }

private:
    CaptureOptions options_;  // set by start(), then read on the queue
    std::mutex lock_;
    bool stopped_ = false;
    std::unique_ptr<Timer> timer_;
};

class TickingBackendFactory final : public CaptureBackendFactory {
public:
    std::shared_ptr<CaptureBackend> makeBackend() override { return std::make_shared<TickingBackend>(); }
};

// An encoder that answers every frame at once, on the caller's thread, as libx264 does.
class SynchronousSession final : public CompressionSession {
public:
    explicit SynchronousSession(std::size_t headroom) : headroom_(headroom) {}
    EncodeResult encode(const PixelBuffer&, double, bool forceKeyFrame) override {
        return forceKeyFrame ? samples::key(headroom_) : samples::delta(headroom_);
    }

private:
    std::size_t headroom_;
};

class SynchronousSessions final : public CompressionSessionFactory {
public:
    Created create(const CompressionSettings& settings) override {
        return std::unique_ptr<CompressionSession>(std::make_unique<SynchronousSession>(settings.headroom));
    }
};

class ConstantJpeg final : public JpegEncoder {
public:
    std::optional<std::vector<std::uint8_t>> encode(const PixelBuffer&, int) override {
        return std::vector<std::uint8_t>{0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xD9};
    }
};

// The program's capture pipelines, counting the captures made and telling whether any is still
// alive.
class TrackedCaptures final : public CapturePipelineFactory {
public:
    explicit TrackedCaptures(CapturePipelineFactory& real) : real_(real) {}
    std::unique_ptr<CaptureFactory> forDesktop(DesktopEnvironment& desktop) override {
        return std::make_unique<Tracking>(real_.forDesktop(desktop), *this);
    }
    std::size_t made() const {
        std::lock_guard guard(lock_);
        return made_.size();
    }
    std::size_t alive() const {
        std::lock_guard guard(lock_);
        std::size_t count = 0;
        for (const auto& capture : made_) count += capture.expired() ? 0 : 1;
        return count;
    }

private:
    class Tracking final : public CaptureFactory {
    public:
        Tracking(std::unique_ptr<CaptureFactory> real, TrackedCaptures& owner)
            : real_(std::move(real)), owner_(owner) {}
        std::shared_ptr<Capture> makeCapture(const CaptureSettings& settings, CaptureCallbacks callbacks) override {
            auto capture = real_->makeCapture(settings, std::move(callbacks));
            std::lock_guard guard(owner_.lock_);
            owner_.made_.push_back(capture);
            return capture;
        }

    private:
        std::unique_ptr<CaptureFactory> real_;
        TrackedCaptures& owner_;
    };

    CapturePipelineFactory& real_;
    mutable std::mutex lock_;
    std::vector<std::weak_ptr<Capture>> made_;
};

// Sockets whose sends reach the fake on the main thread, as a real transport takes every call
// onto its own thread: the capture queues hand their frames to the connection directly.
class MainThreadSockets final : public WebSocketFactory {
public:
    MainThreadSockets(MainLoop& loop, FakeWebSocketFactory& inner) : loop_(loop), inner_(inner) {}
    std::shared_ptr<WebSocketTask> makeTask(const WebSocketEndpoint& endpoint) override {
        return std::make_shared<Task>(loop_, inner_.makeTask(endpoint));
    }

private:
    class Task final : public WebSocketTask {
    public:
        Task(MainLoop& loop, std::shared_ptr<WebSocketTask> inner) : loop_(loop), inner_(std::move(inner)) {}
        void setMaximumMessageSize(std::size_t bytes) override { inner_->setMaximumMessageSize(bytes); }
        void start() override { inner_->start(); }
        void send(WebSocketMessage message, SendCompletion completion) override {
            loop_.post([inner = inner_, message = std::move(message), completion = std::move(completion)]() mutable {
                inner->send(std::move(message), std::move(completion));
            });
        }
        void receive(ReceiveCompletion completion) override { inner_->receive(std::move(completion)); }
        void sendPing(PongCompletion completion) override { inner_->sendPing(std::move(completion)); }
        void cancel(std::uint16_t closeCode) override { inner_->cancel(closeCode); }

    private:
        MainLoop& loop_;
        std::shared_ptr<WebSocketTask> inner_;
    };

    MainLoop& loop_;
    FakeWebSocketFactory& inner_;
};

class TeardownStress : public ::testing::Test {
protected:
    // Runs `work` on the host's main thread and waits for it. A wait that does not end is a
    // deadlock somewhere; the process cannot be unwound from that, so it ends here, loudly.
    void onMain(std::function<void()> work) {
        std::promise<void> done;
        auto finished = done.get_future();
        loop.post([&] {
            work();
            done.set_value();
        });
        if (finished.wait_for(60s) != std::future_status::ready) {
            std::cerr << "teardown stress: the main thread is stuck; a teardown deadlocked\n";
            std::_Exit(1);
        }
    }

    FakeWebSocketTask& task() { return sockets.last(); }

    // Hands one message from the relay to the host, which reads the next one only once it has
    // handled this one on the main thread.
    void deliver(const nlohmann::json& message) {
        onMain([&] { task().deliverJSON(message); });
    }

    // Completes what the host handed the relay, answers its pings and acknowledges its video
    // packets, as a quick relay and controller would. Main thread. (A slow run lasts long enough
    // for the host's heartbeat: unanswered, it would end the connection.)
    void relayAndAcknowledge(const std::string& offer) {
        while (!task().pings.empty()) task().answerPing();
        while (task().unansweredSends() > 0) {
            const WebSocketMessage message = task().sent[task().completedSends].message;
            task().completeSend();
            if (message.kind == WebSocketMessage::Kind::binary && message.data.size() > 9 && !offer.empty()) {
                std::uint64_t sequence = 0;
                for (int i = 0; i < 8; ++i) sequence = (sequence << 8) | static_cast<std::uint8_t>(message.data[i]);
                acknowledgements.push_back({{"type", "frame-ack"}, {"offer", offer}, {"seq", sequence}});
            }
        }
    }
    // From the test's thread: the acknowledgements collected so far, one message at a time.
    void deliverAcknowledgements() {
        std::vector<nlohmann::json> pending;
        onMain([&] { pending.swap(acknowledgements); });
        for (const auto& ack : pending) deliver(ack);
    }

    ThreadMainLoop loop;
    FakePreferences prefs;
    FakeSecretStore secrets;
    FakePermissions permissions;
    FakeComputerName computerName;
    FakeHostView view;
    FakeWebSocketFactory sockets;
    MainThreadSockets transport{loop, sockets};
    FakeEventPoster events;
    FakeDesktopFactory desktops{events, std::make_shared<TickingBackendFactory>()};
    ConstantJpeg jpeg;
    SynchronousSessions sessions;
    SerialQueueFactory queues;
    ScreenCapturePipelines pipelines{loop, queues, jpeg, sessions};
    TrackedCaptures captures{pipelines};
    FakeStateFile state;
    FakeSystemFiles files;
    std::vector<nlohmann::json> acknowledgements;
};

TEST_F(TeardownStress, PairingsEndedAtRandomMomentsLeaveNothingBehind) {
    secrets.item = R"({"key":")" + kKey + R"(","salt":")" + kSalt + R"(","verifier":")" + kVerifier + R"("})";
    prefs.values[PrefKey::service] = true;
    prefs.values[PrefKey::unattended] = true;
    prefs.values[PrefKey::control] = true;
    auto host = std::make_unique<HostController>(
        HostPlatform{loop, prefs, secrets, permissions, computerName, view, transport, desktops, captures, queues, state, files});
    onMain([&] { host->launch(); });
    deliver({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}});
    onMain([&] { relayAndAcknowledge({}); });

    const nlohmann::json negotiations[] = {
        {{"frameAck", true}, {"streamQuality", "hd"}, {"videoCodec", "h264-avcc"}, {"videoWindow", 6}},
        {{"frameAck", true}, {"streamQuality", "smooth"}},
        {{"frameAck", false}},
    };
    std::mt19937 random(20261216);
    const int pairings = pairingCount();
    int streamed = 0;
    for (int n = 1; n <= pairings; ++n) {
        const std::string offer = offerId(static_cast<std::uint64_t>(n));
        const std::string nonce = nonceText(static_cast<std::uint64_t>(n));
        const nlohmann::json& negotiation = negotiations[random() % 3];
        bool accepted = false;
        deliver({{"type", "offer"}, {"offer", offer}, {"nonce", nonce}});
        deliver({{"type", "authenticate"}, {"offer", offer}, {"nonce", nonce}, {"proof", proofFor(nonce)}});
        onMain([&] { relayAndAcknowledge(offer); });
        nlohmann::json acceptance = {{"type", "accepted"}, {"offer", offer}, {"control", true}};
        acceptance.update(negotiation);
        deliver(acceptance);
        onMain([&] { accepted = host->status().title == T(Text::titleConnected); });
        ASSERT_TRUE(accepted) << "pairing " << n;

        // The capture starts and streams on its own threads meanwhile; the pairing ends after a
        // random share of that: at once (mid-start), or after some frames went out or are on
        // their way (mid-encode, mid-send).
        const int rounds = static_cast<int>(random() % 6);
        for (int round = 0; round < rounds; ++round) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 4000);
            while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
            const bool relayNow = random() % 2 == 0;
            onMain([&] {
                if (task().sent.size() > task().completedSends) ++streamed;
                if (relayNow) relayAndAcknowledge(offer);
            });
            deliverAcknowledgements();
        }
        switch (random() % 4) {
            case 0:
                deliver({{"type", "viewer-left"}, {"offer", offer}});
                break;
            case 1:
                onMain([&] { host->endViewer(); });
                break;
            case 2:
                deliver({{"type", "error"}, {"offer", offer}});
                break;
            default:
                onMain([&] { host->controlChanged(true); });
                break;
        }
        onMain([&] {
            relayAndAcknowledge({});
            acknowledgements.clear();
        });
    }

    onMain([&] { host->terminate(); });
    onMain([&] { host.reset(); });
    queues.shutdown();
    EXPECT_EQ(captures.made(), static_cast<std::size_t>(pairings));
    EXPECT_EQ(captures.alive(), 0u) << "every capture went with its pairing";
    EXPECT_GT(streamed, 0) << "some pairings ended with frames on their way";
    // Each pairing's capture uses two queues; their threads are kept and reused.
    EXPECT_LE(queues.threads(), 8u);
}

}  // namespace
}  // namespace rh::test
