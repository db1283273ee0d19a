#include "pairing/client_session.h"

#include "pairing/pairing_rules.h"
#include "protocol/messages.h"
#include "texts/owner_texts.h"

namespace rh {
namespace {

// Deadlines of a pairing, in seconds: for the proof, for the owner's answer, for the relay's
// acceptance of a consent.
constexpr double proofDeadline = 45;
constexpr double ownerDeadline = 90;
constexpr double acceptanceDeadline = 15;

std::string words(Text which) { return std::string(text(which)); }

}  // namespace

ClientSession::ClientSession(Environment environment, std::string offer, std::string nonce)
    : env_(environment), offer_(std::move(offer)), nonce_(std::move(nonce)) {}

ClientSession::~ClientSession() = default;

void ClientSession::challenge(const std::string& salt, double delay) {
    if (delay > 0) {
        // Held back after failed proofs; the pairing holds its place meanwhile.
        deadline_ = env_.loop.schedule(delay, false, lifetime_.bind([this, salt] { challenge(salt); }));
        return;
    }
    env_.relay.send(protocol::challenge(offer_, salt));
    deadline(proofDeadline);
    enter(Phase::challenged);
}

void ClientSession::authenticate(const protocol::AuthenticateMessage& message, Authenticator& authenticator,
                                 const std::optional<Credentials>& credentials, ConsentPrompter& prompter,
                                 std::function<bool()> control) {
    // Before the challenge there is nothing to prove; after a valid proof nothing more to.
    if (phase_ != Phase::challenged) return;
    switch (authenticator.verify(offer_, nonce_, message, credentials)) {
        case PairingRules::ProofCheck::ignored:
            return;
        case PairingRules::ProofCheck::refused:
            // The controller is told; the nonce stays spent.
            env_.relay.send(protocol::refusal(offer_));
            env_.owner.endPairing(false);
            return;
        case PairingRules::ProofCheck::accepted:
            break;
    }
    phase_ = Phase::awaitingConsent;
    control_ = std::move(control);
    if (prompter.asksOwner()) {
        env_.relay.send(protocol::awaitingConsent(offer_));
        deadline(ownerDeadline);
        enter(Phase::awaitingConsent);
    }
    prompt_ = prompter.ask({control_()}, lifetime_.bind([this](bool allowed) {
        if (allowed) approve();
        else env_.owner.endPairing(true);
    }));
}

void ClientSession::approve() {
    if (phase_ != Phase::awaitingConsent) return;
    controlGranted_ = control_() && env_.permissions.inputAllowed();
    deadline(acceptanceDeadline);
    env_.relay.send(protocol::consent(offer_, true, controlGranted_));
    enter(Phase::consented);
}

void ClientSession::accepted(const protocol::AcceptedMessage& message) {
    if (phase_ != Phase::consented) return;
    if (message.offer != offer_ || message.control != controlGranted_) return;

    const auto* terms = std::get_if<protocol::StreamTerms>(&message.stream);
    if (!terms) {
        env_.owner.protocolStop(words(Text::protocolStream));
        return;
    }
    const NegotiatedStream stream = *terms;
    deadline_.reset();
    phase_ = Phase::connected;
    env_.relay.allowMedia(offer_);
    input_ = std::make_unique<InputSession>(env_.events, env_.inputRate, env_.loop);
    stream_ = std::make_unique<VideoStream>(env_.loop, env_.captures, env_.relay, offer_, stream, controlGranted_,
                                           static_cast<VideoStream::Events&>(*this));
    enter(Phase::connected);
}

void ClientSession::frameAcknowledged(const std::string& offer, std::uint64_t sequence) {
    if (phase_ == Phase::connected && stream_) stream_->acknowledge(offer, sequence);
}

void ClientSession::input(const protocol::InputMessage& message) {
    if (phase_ != Phase::connected || !stream_ || !controlGranted_ || !env_.permissions.inputAllowed()) return;
    input_->handle(message.event);
}

void ClientSession::finish(bool notify) {
    if (notify) env_.relay.send(protocol::refusal(offer_));
    env_.relay.purgeMedia();
}

void ClientSession::enter(Phase phase) {
    phase_ = phase;
    env_.owner.phaseChanged(phase, controlGranted_);
}

void ClientSession::deadline(double seconds) {
    deadline_ = env_.loop.schedule(seconds, false, lifetime_.bind([this] { env_.owner.pairingTimedOut(); }));
}

void ClientSession::streamFailed(const std::string& text) { env_.owner.pairingFailed(text); }

void ClientSession::streamBroken(const std::string& reason) { env_.owner.transportFailed(reason); }

const char* toString(ClientSession::Phase phase) {
    switch (phase) {
        case ClientSession::Phase::offered: return "offered";
        case ClientSession::Phase::challenged: return "challenged";
        case ClientSession::Phase::awaitingConsent: return "awaitingConsent";
        case ClientSession::Phase::consented: return "consented";
        case ClientSession::Phase::connected: return "connected";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, ClientSession::Phase phase) { return out << toString(phase); }

}  // namespace rh
