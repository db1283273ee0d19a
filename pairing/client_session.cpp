/*
 * Drives one controller's pairing from the challenge to the running picture and input. Each step
 * checks flags set by the one before (challenged, authenticated, consent sent, connected), so a
 * message that comes too early or twice is dropped. One timer slot holds whichever deadline
 * applies and is cleared once the relay accepts. Endings caused by refusals, timeouts or failures
 * are reported to the owner, whose calls may destroy the session, so little or nothing follows
 * them here.
 */
#include "pairing/client_session.h"

#include "protocol/messages.h"
#include "texts/host_error.h"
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
    : env_(environment) {
    pairing_.offer = std::move(offer);
    pairing_.nonce = std::move(nonce);
}

ClientSession::~ClientSession() = default;

void ClientSession::challenge(const std::string& salt, double delay) {
    if (delay > 0) {
        // Held back after failed proofs; the pairing holds its place meanwhile.
        deadline_ = env_.loop.schedule(delay, false, lifetime_.bind([this, salt] { challenge(salt); }));
        return;
    }
    challenged_ = true;
    // On a delayed call the salt lives in the timer's callback, so it is used before deadline()
    // replaces that timer.
    env_.relay.send(protocol::challenge(pairing_.offer, salt));
    deadline(proofDeadline);
    env_.owner.setStatus(words(Text::titleVerifying), words(Text::verifying));
}

void ClientSession::authenticate(const nlohmann::json& message, Authenticator& authenticator,
                                 const std::optional<Credentials>& credentials, ConsentPrompter& prompter,
                                 std::function<bool()> control) {
    if (!challenged_) return;
    switch (authenticator.verify(pairing_, message, credentials)) {
        case Pairing::ProofCheck::ignored:
            return;
        case Pairing::ProofCheck::refused:
            // The controller is told; the nonce stays spent.
            env_.relay.send(protocol::refusal(pairing_.offer));
            // Passes false because the refusal has just been sent; true would ask for a second
            // one.
            env_.owner.endPairing(false);
            return;
        case Pairing::ProofCheck::accepted:
            break;
    }
    // This and control_ are set before the prompter is asked, because it may answer at once and
    // approve() reads both.
    pairing_.authenticated = true;
    control_ = std::move(control);
    // When the owner is not asked, the proof deadline keeps running until approve() replaces it.
    if (prompter.asksOwner()) {
        env_.relay.send(protocol::awaitingConsent(pairing_.offer));
        deadline(ownerDeadline);
        env_.owner.setStatus(words(Text::titleAwaitingOwner), words(Text::awaitingOwner));
    }
    // The switch is read here for the question and again in approve(), so a change made while the
    // owner decides still counts.
    prompt_ = prompter.ask({control_()}, lifetime_.bind([this](bool allowed) {
        if (allowed) approve();
        else env_.owner.endPairing(true);
    }));
}

void ClientSession::approve() {
    // A second answer sends no second consent.
    if (!pairing_.authenticated || pairing_.consentSent) return;
    pairing_.consentSent = true;
    // Kept as sent, because accepted() compares the relay's answer with it. Control needs both the
    // switch and the system's permission; with either missing, the consent is view-only.
    pairing_.control = control_() && env_.permissions.inputAllowed();
    deadline(acceptanceDeadline);
    env_.relay.send(protocol::consent(pairing_.offer, true, pairing_.control));
    env_.owner.setStatus(words(Text::titleEstablishing), words(Text::establishing));
}

void ClientSession::accepted(const nlohmann::json& message) {
    if (!pairing_.authenticated || !pairing_.consentSent) return;
    const auto offer = protocol::stringMember(message, "offer");
    const auto control = protocol::boolMember(message, "control");
    // An acceptance for another offer, or with a control value other than the one consented to, is
    // dropped, and the 15 second deadline goes on running.
    if (offer != pairing_.offer || control != pairing_.control || connected_) return;

    // Negotiation works on a copy, so a stream description that throws leaves pairing_ unchanged.
    Pairing pairing = pairing_;
    try {
        pairing.configureStream(message);
    } catch (const HostError&) {
        env_.owner.protocolStop(words(Text::protocolStream));
        return;
    }
    pairing_ = pairing;
    deadline_.reset();
    connected_ = true;
    env_.relay.allowMedia(pairing_.offer);
    // Checked only after the relay's acceptance. On this path connected_ is already true but no
    // stream exists, which is why the handlers below test both.
    if (!env_.permissions.screenCaptureAllowed()) {
        env_.permissions.requestScreenCaptureAccess();
        env_.owner.pairingFailed(words(Text::captureNotAllowed));
        return;
    }
    input_ = std::make_unique<InputSession>(env_.events, env_.inputRate, env_.loop);
    // The cast is made here because VideoStream::Events is a private base, and make_unique could
    // not do the conversion itself.
    stream_ = std::make_unique<VideoStream>(env_.loop, env_.captures, env_.relay, pairing_.offer,
                                           NegotiatedStream{pairing_.frameAck, pairing_.video, pairing_.quality},
                                           pairing_.control, static_cast<VideoStream::Events&>(*this));
    env_.owner.setStatus(words(Text::titleConnected),
                         words(pairing_.control ? Text::sharingWithControl : Text::sharingViewOnly));
}

void ClientSession::frameAcknowledged(const std::string& offer, std::uint64_t sequence) {
    if (connected_ && stream_) stream_->acknowledge(offer, sequence);
}

void ClientSession::input(const nlohmann::json& message) {
    // The permission is asked again for each message, so withdrawing it stops input in the middle
    // of a session. A stream implies that input_ exists, since it is created first.
    if (!connected_ || !stream_ || !pairing_.control || !env_.permissions.inputAllowed()) return;
    input_->handle(message);
}

void ClientSession::finish(bool notify) {
    if (notify) env_.relay.send(protocol::refusal(pairing_.offer));
    env_.relay.purgeMedia();
}

void ClientSession::deadline(double seconds) {
    // Assigning replaces the previous timer, so one deadline runs at a time. The binding to
    // lifetime_ keeps a late timer from reaching a destroyed session.
    deadline_ = env_.loop.schedule(seconds, false, lifetime_.bind([this] { env_.owner.pairingTimedOut(); }));
}

void ClientSession::streamFailed(const std::string& text) { env_.owner.pairingFailed(text); }

void ClientSession::streamBroken(const std::string& reason) { env_.owner.transportFailed(reason); }

}  // namespace rh
