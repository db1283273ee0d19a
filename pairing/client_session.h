#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "identity/credentials.h"
#include "input/input_session.h"
#include "pairing/authenticator.h"
#include "pairing/consent_prompt.h"
#include "pairing/video_stream.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "platform/permissions.h"
#include "protocol/inbound.h"
#include "protocol/relay_channel.h"
#include "video/capture.h"

namespace rh {

// One controller's pairing, from its offer to its end: the challenge and the proof, the consent,
// the relay's acceptance, then the picture and the input. Destroying the session ends everything
// it holds (its deadline, the owner's question, the capture, held keys and buttons), and nothing
// it started reports afterwards. Main thread only.
class ClientSession final : private VideoStream::Events {
public:
    // Where a pairing stands. Each step is taken once, in this order; any step may end the session.
    enum class Phase {
        offered,          // the challenge waits out the delay after failed proofs
        challenged,       // the challenge went out; the proof is awaited
        awaitingConsent,  // the proof was valid; the owner (or the unattended switch) answers
        consented,        // consent went out; the relay's acceptance is awaited
        connected,        // accepted: the picture and the input run
    };

    // Where the session reports. A call may destroy the session.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The pairing reached `phase`; `control` says whether the controller has keyboard and mouse.
        virtual void phaseChanged(Phase phase, bool control) = 0;
        // The pairing should end; with `notify` the controller is told (a refusal).
        virtual void endPairing(bool notify) = 0;
        // The pairing's deadline passed.
        virtual void pairingTimedOut() = 0;
        // The picture failed; the relay is told and the pairing ends with `text` for the owner.
        virtual void pairingFailed(const std::string& text) = 0;
        virtual void protocolStop(const std::string& text) = 0;
        virtual void transportFailed(const std::string& reason) = 0;
    };

    // What a session works with; everything outlives the session.
    struct Environment {
        MainLoop& loop;
        RelayChannel& relay;
        CaptureFactory& captures;
        EventPoster& events;
        Permissions& permissions;
        InputRateWindow& inputRate;
        Owner& owner;
    };

    ClientSession(Environment environment, std::string offer, std::string nonce);
    ~ClientSession() override;
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    const std::string& offer() const { return offer_; }
    Phase phase() const { return phase_; }

    // Answers the offer, after `delay` seconds: sends the challenge with the stored salt and gives
    // the controller 45 s. A proof before the challenge is ignored.
    void challenge(const std::string& salt, double delay = 0);
    // The controller's proof. A valid one goes to consent: `prompter` asks (or answers at once),
    // and the controller gets keyboard and mouse if `control` says so when consent is given.
    void authenticate(const protocol::AuthenticateMessage& message, Authenticator& authenticator,
                      const std::optional<Credentials>& credentials, ConsentPrompter& prompter,
                      std::function<bool()> control);
    // The relay's acceptance: the stream is negotiated and the picture starts.
    void accepted(const protocol::AcceptedMessage& message);
    void frameAcknowledged(const std::string& offer, std::uint64_t sequence);
    void input(const protocol::InputMessage& message);
    // The end, as far as the relay is concerned: the refusal when `notify`, and the pairing's
    // media still waiting are dropped. The rest ends with the session.
    void finish(bool notify);

private:
    void deadline(double seconds);
    void approve();
    void enter(Phase phase);
    void streamFailed(const std::string& text) override;
    void streamBroken(const std::string& reason) override;

    Environment env_;
    const std::string offer_;  // 32 lowercase hex digits
    const std::string nonce_;  // 64 lowercase hex digits, spent once the proof arrives
    Phase phase_ = Phase::offered;
    // The owner's control switch, read when consent is given, and what that consent granted.
    std::function<bool()> control_;
    bool controlGranted_ = false;
    // Declared in the reverse of the order they end in.
    std::unique_ptr<ConsentPrompt> prompt_;
    std::unique_ptr<InputSession> input_;
    std::unique_ptr<VideoStream> stream_;
    std::unique_ptr<Timer> deadline_;
    Lifetime lifetime_;
};

const char* toString(ClientSession::Phase phase);
std::ostream& operator<<(std::ostream& out, ClientSession::Phase phase);

}  // namespace rh
