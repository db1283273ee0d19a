/*
 * Plays the host's side of the relay protocol as a plain loop over a callback-driven WebSocket.
 * Each send or receive gives the transport a completion that fills a shared slot, and the calling
 * thread sleeps on that slot until a time limit. The messages then carry one pairing through
 * offer, proof, consent and acceptance. The first valid input after acceptance ends the run with
 * success, while a message that does not fit the current state throws.
 */
#include "diagnostics/protocol_self_test.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "texts/host_error.h"
#include "input/input_rules.h"
#include "protocol/inbound.h"
#include "protocol/json_members.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace rh {
namespace {

using Clock = std::chrono::steady_clock;

// One completion's result, written on the transport's thread and read by the waiting caller.
// Shared, so that a completion arriving after its caller gave up writes into live memory.
template <typename T>
struct Slot {
    // Guards `value`, which the completion writes and the waiter reads.
    std::mutex lock;
    std::condition_variable ready;
    std::optional<T> value;

    void put(T v) {
        {
            std::lock_guard guard(lock);
            value = std::move(v);
        }
        // Notifies after the lock is released, so the woken thread does not at once block on it.
        ready.notify_all();
    }
    std::optional<T> waitUntil(Clock::time_point deadline) {
        std::unique_lock guard(lock);
        // The predicate covers a completion that came before the wait began, and spurious wakeups.
        // At the deadline `value` is still empty, which the callers read as a timeout.
        ready.wait_until(guard, deadline, [&] { return value.has_value(); });
        return value;
    }
};

using ReceiveResult = std::pair<std::optional<WebSocketMessage>, std::optional<std::string>>;

// A blocking view of one WebSocket task for the single-threaded test.
class BlockingSocket {
public:
    BlockingSocket(std::shared_ptr<WebSocketTask> task, Clock::time_point deadline)
        : task_(std::move(task)), deadline_(deadline) {}
    // Runs on success and on every throw after construction, so the connection is closed with code
    // 1000 either way.
    ~BlockingSocket() { task_->cancel(1000); }

    void send(const nlohmann::json& message) {
        auto slot = std::make_shared<Slot<std::optional<std::string>>>();
        task_->send({WebSocketMessage::Kind::text, message.dump()},
                    [slot](std::optional<std::string> error) { slot->put(std::move(error)); });
        // A send has its own five seconds and does not look at `deadline_`. The result is an
        // optional inside an optional: the outer one empty means no completion came, the inner one
        // empty means the send succeeded.
        auto result = slot->waitUntil(Clock::now() + std::chrono::seconds(5));
        if (!result) throw HostError("发送超时。");
        if (*result) throw HostError(**result);
    }

    nlohmann::json receive() {
        auto slot = std::make_shared<Slot<ReceiveResult>>();
        task_->receive([slot](std::optional<WebSocketMessage> message, std::optional<std::string> error) {
            slot->put({std::move(message), std::move(error)});
        });
        // Once the deadline has passed this waits no longer, but still takes a result that is
        // already in the slot.
        auto result = slot->waitUntil(std::max(deadline_, Clock::now()));
        if (!result) throw HostError("60 秒合成测试超时。");
        if (!result->first) throw HostError(result->second.value_or("receive failed"));
        const WebSocketMessage& message = *result->first;
        if (message.kind != WebSocketMessage::Kind::text || message.data.size() > wire::maximumTextMessage) {
            throw HostError("测试消息格式无效。");
        }
        nlohmann::json object;
        try {
            object = nlohmann::json::parse(message.data);
        } catch (const nlohmann::json::exception& error) {
            // Turned into HostError so that malformed JSON fails the run the same way as the other
            // format errors.
            throw HostError(error.what());
        }
        if (!object.is_object()) throw HostError("测试消息格式无效。");
        return object;
    }

    bool expired() const { return Clock::now() >= deadline_; }

private:
    std::shared_ptr<WebSocketTask> task_;
    Clock::time_point deadline_;
};

}  // namespace

void runProtocolSelfTest(const RelayAddress& relay, WebSocketFactory& sockets, std::ostream& out,
                         double deadlineSeconds) {
    // Fractions of a millisecond are cut off: 60 becomes 60000 ms, 0.0005 becomes 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(deadlineSeconds * 1000));
    auto task = sockets.makeTask({relay.secure(), relay.host, relay.port, relay.path});
    task->setMaximumMessageSize(wire::maximumTextMessage);
    task->start();
    BlockingSocket socket(task, deadline);

    std::string key;
    // Two hex digits repeated 32 times make a key of 64 digits.
    for (int i = 0; i < 32; ++i) key += SyntheticHost::keyPiece;
    const Bytes salt(16, SyntheticHost::saltByte);
    // Must use the same salt that the challenge below sends, or the controller's proof cannot
    // match.
    const SecretBytes verifier = SecurityTools::verifier(SyntheticHost::password, salt);
    const std::string deviceId = SecurityTools::deviceID(key);

    socket.send({{"role", "agent-v2"}, {"key", key}, {"name", SyntheticHost::name}, {"passwordSet", true}});

    // The one pairing the synthetic host answers.
    struct SyntheticPairing {
        std::string offer;
        std::string nonce;
        bool authenticated = false;
        bool consentSent = false;
        bool control = false;
    };
    // Stays set once an offer is taken, so a second offer fails the run instead of replacing the
    // first.
    std::optional<SyntheticPairing> pairing;
    bool inputAllowed = false;
    // A silent relay is caught by the timeout inside `receive`; the throw after the loop is
    // reached only when the deadline passes between two messages.
    while (!socket.expired()) {
        const nlohmann::json message = socket.receive();
        const auto* type = protocol::stringAt(message, wire::member::type);
        if (!type) throw HostError("合成中转协议不兼容。");

        if (*type == "ready") {
            const auto ready = protocol::parseReady(message);
            // The relay must arrive at the same device ID as the one computed here from the key.
            if (!ready || ready->deviceId != deviceId) throw HostError("合成设备 ID 不一致。");
            out << "SYNTHETIC HOST READY deviceId=" << deviceId << "; no Keychain, capture or input injection"
                << std::endl;
        } else if (*type == "offer") {
            const auto offer = protocol::parseOffer(message);
            if (pairing || !offer) throw HostError("合成 offer 无效。");
            pairing = SyntheticPairing{};
            pairing->offer = offer->offer;
            pairing->nonce = offer->nonce;
            socket.send(protocol::challenge(offer->offer, SecurityTools::hex(salt)));
        } else if (*type == "authenticate") {
            const auto answer = protocol::parseAuthenticate(message);
            // The order matters: `answer`, `pairing` and `proof` are each tested before they are
            // dereferenced. A second authentication is refused even if its proof is right.
            if (!answer || !pairing || pairing->authenticated || answer->offer != pairing->offer ||
                answer->nonce != pairing->nonce || !answer->proof ||
                !SecurityTools::validProof(*answer->proof, pairing->nonce, verifier)) {
                throw HostError("合成密码证明校验失败。");
            }
            pairing->authenticated = true;
            pairing->consentSent = true;
            pairing->control = true;
            socket.send(protocol::consent(pairing->offer, true, true));
        } else if (*type == "accepted") {
            const auto accepted = protocol::parseAccepted(message);
            // Acceptance counts only after this side has consented, for the same offer and with
            // control granted.
            if (!accepted || !pairing || !pairing->authenticated || !pairing->consentSent ||
                accepted->offer != pairing->offer || !accepted->control) {
                throw HostError("合成 accepted 无效。");
            }
            out << "SYNTHETIC AUTHENTICATION ACCEPTED; waiting for one bounded input (never injected)" << std::endl;
            inputAllowed = true;
        } else if (*type == "input") {
            // Input that arrives before acceptance fails the run, however well formed it is.
            if (!inputAllowed || !InputRules::valid(message)) throw HostError("合成输入无效或未认证。");
            out << "SYNTHETIC INPUT ECHO kind=" << protocol::parseInput(message).kind.value_or("") << " (validated, not injected)"
                << std::endl;
            out << "Native loopback protocol self-test passed." << std::endl;
            return;
        } else if (*type == "viewer-left") {
            // Always a failure here, because the run has already returned once a valid input came.
            throw HostError("合成控制端在测试输入前断开。");
        } else if (*type == "error") {
            const auto* code = protocol::stringAt(message, wire::member::code);
            throw HostError("合成中转服务错误：" + (code ? *code : std::string("protocol")));
        } else {
            throw HostError("合成中转协议不兼容。");
        }
    }
    throw HostError("60 秒合成测试超时。");
}

}  // namespace rh
