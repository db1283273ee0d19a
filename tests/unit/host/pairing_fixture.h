#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "identity/security_tools.h"
#include "tests/support/controller_proof.h"
#include "tests/unit/host/host_fixture.h"

namespace rh::test {

// `n` written as `digits` lowercase hexadecimal digits, zero-padded: a distinct text for each n.
inline std::string hexDigits(std::uint64_t n, std::size_t digits) {
    std::string out(digits, '0');
    for (std::size_t i = digits; i-- > 0 && n != 0; n >>= 4) out[i] = "0123456789abcdef"[n & 15];
    return out;
}
inline std::string offerId(std::uint64_t n) {
    return "0ffe" + hexDigits(n, 28);
}
inline std::string nonceText(std::uint64_t n) {
    return "a0ce" + hexDigits(n, 60);
}

// The proof of a controller that knows the password (of another one, with another verifier).
inline std::string proofFor(const std::string& nonce, const std::string& verifierHex = kVerifier) {
    return proofFromVerifier(verifierHex, nonce);
}

inline const std::string kOffer = offerId(1);
inline const std::string kNonce = nonceText(1);

inline const std::string kPairingEnded = T(Text::pairingEnded);

// An online status text as the owner sees it after `failures` wrong proofs since the last valid one.
inline std::string withFailures(const std::string& text, int failures) {
    return text + format(Text::failedProofsNote, {std::to_string(failures)});
}
inline const std::string kPairingTimedOut = T(Text::pairingTimedOut);

inline nlohmann::json refusal(const std::string& offer) {
    return {{"type", "consent"}, {"offer", offer}, {"allow", false}, {"control", false}};
}

// A registered host on a fake relay, with a controller that the test plays.
class PairingFixture : public HostFixture {
protected:
    FakeCapture& capture() { return captures.last(); }

    // Launches with the password set, the service on and the owner's switches as given; the relay
    // confirms the registration. The hello is drained.
    void startRegistered(bool unattended, bool control = false) {
        storeRecord(true);
        prefs.values[PrefKey::service] = true;
        prefs.values[PrefKey::unattended] = unattended;
        prefs.values[PrefKey::control] = control;
        launch();
        deliver(ready());
        ASSERT_TRUE(detail().starts_with(T(Text::registered))) << detail();
        drain();
    }

    // Completes every send of the current socket, as a healthy relay would, and answers what was
    // handed to it since the last drain, oldest first.
    std::vector<WebSocketMessage> drain() {
        // Told apart by the task itself, not its address: a new connection's task can take the
        // address of one the test cleared away.
        if (drainedTask_.lock() != sockets.tasks.back()) {
            drainedTask_ = sockets.tasks.back();
            drained_ = 0;
        }
        while (task().unansweredSends() > 0) {
            task().completeSend();
            loop.runPending();
        }
        std::vector<WebSocketMessage> out;
        for (; drained_ < task().sent.size(); ++drained_) out.push_back(task().sent[drained_].message);
        return out;
    }
    // The text messages among those drained, parsed.
    std::vector<nlohmann::json> sent() {
        std::vector<nlohmann::json> out;
        for (const auto& message : drain()) {
            if (message.kind == WebSocketMessage::Kind::text)
                out.push_back(nlohmann::json::parse(message.data));
        }
        return out;
    }

    // Moves the virtual clock, answering the heartbeat as a live relay would.
    void advance(double seconds) {
        const std::int64_t target = loop.nowMicroseconds() + static_cast<std::int64_t>(seconds * 1e6 + 0.5);
        for (;;) {
            answerPings();
            const std::int64_t step = std::min<std::int64_t>(target - loop.nowMicroseconds(), 1000000);
            if (step <= 0) break;
            loop.advanceMicroseconds(step);
        }
        answerPings();
    }
    void answerPings() {
        while (!task().pings.empty()) task().answerPing();
        loop.runPending();
    }

    void offer(const std::string& id, const std::string& nonce) {
        deliver({{"type", "offer"}, {"offer", id}, {"nonce", nonce}});
    }
    void authenticate(const std::string& id, const std::string& nonce, const std::string& proof) {
        deliver({{"type", "authenticate"}, {"offer", id}, {"nonce", nonce}, {"proof", proof}});
    }
    // An offer and its correct proof; the consent step has begun and what was sent is drained.
    void prove(const std::string& id = kOffer, const std::string& nonce = kNonce) {
        offer(id, nonce);
        authenticate(id, nonce, proofFor(nonce));
        drain();
    }
    // The "control" of the host's last consent for `id`: the relay's acceptance repeats it.
    bool consentedControl(const std::string& id) {
        bool control = false;
        for (const auto& message : task().sentJSON()) {
            if (message.value("type", "") == "consent" && message.value("offer", "") == id) {
                control = message.value("control", false);
            }
        }
        return control;
    }
    nlohmann::json accepted(const nlohmann::json& negotiation, const std::string& id = kOffer) {
        nlohmann::json message = {{"type", "accepted"}, {"offer", id}, {"control", consentedControl(id)}};
        message.update(negotiation);
        return message;
    }
    // The pairing streams: the relay accepted it and its capture runs.
    bool streaming() const {
        return !captures.captures.empty() && captures.captures.back()->stops == 0 &&
               title() == T(Text::titleConnected);
    }
    // The n-th controller pairs and the relay accepts it with `negotiation`; sends drained.
    // Needs unattended consent.
    void acceptPairing(std::uint64_t n, const nlohmann::json& negotiation) {
        const auto made = captures.captures.size();
        prove(offerId(n), nonceText(n));
        deliver(accepted(negotiation, offerId(n)));
        ASSERT_EQ(captures.captures.size(), made + 1) << "the capture starts";
        drain();
    }
    // Unattended pairing of kOffer up to the relay's acceptance with `negotiation`.
    void startStreaming(const nlohmann::json& negotiation, bool control = false) {
        startRegistered(true, control);
        acceptPairing(1, negotiation);
    }

private:
    std::weak_ptr<FakeWebSocketTask> drainedTask_;
    std::size_t drained_ = 0;
};

}  // namespace rh::test
