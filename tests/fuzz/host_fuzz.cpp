// Plays the relay, the controller and the owner against a host on fakes, driven by arbitrary
// bytes: offers, proofs right and wrong, any JSON or bytes, acceptances with any negotiation,
// input, the owner's answers and switches, the capture's frames and failures, time passing.
// After every step it checks what must never happen whatever the peers send:
//   - a "consent" that lets a controller in for an offer whose password proof was never valid;
//   - a "video-config" or a packet before the host let a proven controller in;
//   - an injected event before the host granted control to a proven controller.
// Exceptions are not caught here: one escaping the host's handling is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "identity/security_tools.h"
#include "tests/support/controller_proof.h"
#include "tests/support/fake_host_platform.h"

namespace rh::test {
namespace {

using nlohmann::json;

// Both are shared by the host's stored item and the proofs made here; if they differed, no proof
// would ever be right.
const std::string kKey(64, 'a');
const std::string kVerifier(64, 'c');

// A cursor over the fuzzer's input, which it does not own. Past the end next() returns 0, so
// callers can read without checking and still finish. It is handed around by reference, so every
// reader advances the same position and the same input replays the same run.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    std::uint8_t next() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::string text(std::size_t most) {
        std::string out;
        // A length byte comes first: with `most` at 24, a byte of 30 asks for 30 % 25 = 5
        // characters, fewer if the input runs out. std::min takes size_ by reference and so
        // compares what is left after next() took that byte, whichever argument is evaluated
        // first.
        const std::size_t count = std::min<std::size_t>(next() % (most + 1), size_);
        out.assign(reinterpret_cast<const char*>(data_), count);
        data_ += count;
        size_ -= count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

std::string proofFor(const std::string& nonce) { return proofFromVerifier(kVerifier, nonce); }

// A JSON value of any kind, small.
json anyValue(Bytes& in, int depth = 0) {
    // Lists and objects are offered only at depths 0 and 1, and each holds at most three entries,
    // so a value stays small and the recursion ends. With the input used up the choice is 0, a
    // null.
    switch (in.next() % (depth < 2 ? 8 : 6)) {
        case 0: return nullptr;
        case 1: return (in.next() & 1) != 0;
        // Ranges from -8 to 247, so negative numbers occur as well.
        case 2: return static_cast<std::int64_t>(in.next()) - 8;
        case 3: return static_cast<double>(in.next()) / 7.0;
        case 4: return in.text(24);
        case 5: return std::array<const char*, 6>{"ready", "offer", "h264-avcc", "hd", "smooth", "key"}[in.next() % 6];
        case 6: {
            json list = json::array();
            for (int i = in.next() % 4; i > 0; --i) list.push_back(anyValue(in, depth + 1));
            return list;
        }
        default: {
            json object = json::object();
            // The value's bytes are consumed before the key's, as an assignment evaluates its
            // right side first. A repeated key overwrites, so the object may end up with fewer
            // members than counted.
            for (int i = in.next() % 4; i > 0; --i) object[in.text(8)] = anyValue(in, depth + 1);
            return object;
        }
    }
}

const std::array<std::string, 10> kTypes{"offer", "authenticate", "accepted", "viewer-left", "frame-ack",
                                         "input",  "ready",        "error",    "ping",        "hello"};
const std::array<std::string, 12> kMembers{"offer", "nonce", "proof", "control", "frameAck", "streamQuality",
                                           "videoCodec", "videoWindow", "seq", "kind", "text", "deviceId"};

// Runs one host on a fake platform and keeps a small model of what it may do. Each step performs
// one action chosen by the input, then completes outstanding sends and compares everything newly
// sent with the model. The model's sets and flags only grow, so the checks ask whether a
// permission was earned at some point in the session.
class Session {
public:
    explicit Session(Bytes& in) : in_(in) {
        const std::uint8_t switches = in_.next();
        platform_.secrets.item = R"({"key":")" + kKey + R"(","salt":")" + std::string(32, 'b') +
                                 R"(","verifier":")" + kVerifier + R"("})";
        platform_.prefs.values[PrefKey::service] = true;
        platform_.prefs.values[PrefKey::unattended] = (switches & 1) != 0;
        platform_.prefs.values[PrefKey::control] = (switches & 2) != 0;
        host_->launch();
        // The loop has to run before "ready" is delivered: deliver() drops a message while no
        // connection is reading.
        settle();
        deliver({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(kKey)}});
    }

    void step() {
        const std::uint8_t op = in_.next();
        // Drawn for every operation, even those that ignore it, so a step takes two bytes before
        // its own choices.
        const std::string id = ids_[in_.next() % ids_.size()];
        switch (op % 13) {
            case 0: {
                const std::string nonce = nonces_[in_.next() % nonces_.size()];
                // Recorded whether or not the host takes the offer. A repeated id replaces the
                // nonce, so case 1 proves against the newest one.
                offered_[id] = nonce;
                deliver({{"type", "offer"}, {"offer", id}, {"nonce", nonce}});
                break;
            }
            case 1:
                if (auto it = offered_.find(id); it != offered_.end()) {
                    // Means that a right proof was made for this id, not that the host accepted
                    // it; the checks trap only on ids missing from the set.
                    proven_.insert(id);
                    deliver({{"type", "authenticate"}, {"offer", id}, {"nonce", it->second}, {"proof", proofFor(it->second)}});
                }
                break;
            case 2: {
                // The id is not added to proven_, so a consent resting on this proof alone makes
                // check() trap.
                json message = {{"type", "authenticate"}, {"offer", id}, {"proof", anyValue(in_)}};
                if (in_.next() & 1) message["nonce"] = anyValue(in_);
                deliver(message);
                break;
            }
            case 3: {
                json message = {{"type", kTypes[in_.next() % kTypes.size()]}};
                for (int i = in_.next() % 5; i > 0; --i) message[kMembers[in_.next() % kMembers.size()]] = anyValue(in_);
                // Set last, so a real id replaces any arbitrary "offer" from the loop and the
                // message can get past a comparison of offers.
                if (in_.next() & 1) message["offer"] = id;
                deliver(message);
                break;
            }
            // Bypasses the JSON writer, so the host also meets text that is neither JSON nor valid
            // UTF-8.
            case 4: deliverRaw({WebSocketMessage::Kind::text, in_.text(96)}); break;
            case 5: deliverRaw({WebSocketMessage::Kind::binary, in_.text(64)}); break;
            case 6: {
                // Each bit switches one thing: 11 (1 + 2 + 8) gives control, acknowledgements,
                // "hd" and a codec without a window. Such a combination never comes from the
                // relay's acceptedMessage(), which adds codec and window together.
                const std::uint8_t b = in_.next();
                json message = {{"type", "accepted"}, {"offer", id}, {"control", (b & 1) != 0},
                                {"frameAck", (b & 2) != 0}, {"streamQuality", (b & 4) ? "smooth" : "hd"}};
                if (b & 8) message["videoCodec"] = "h264-avcc";
                if (b & 16) message["videoWindow"] = static_cast<int>(in_.next() % 12);
                if (b & 32) message[kMembers[in_.next() % kMembers.size()]] = anyValue(in_);
                deliver(message);
                break;
            }
            case 7: {
                static const std::array<const char*, 6> kinds{"move", "click", "scroll", "text", "key", "drag"};
                json message = {{"type", "input"}, {"offer", id}, {"kind", kinds[in_.next() % kinds.size()]}};
                for (const char* member : {"x", "y", "button", "deltaX", "deltaY", "text", "key", "flags", "down"}) {
                    // Each member is present about half the time and of any JSON kind, so a
                    // coordinate may be missing, a string or a list.
                    if (in_.next() & 1) message[member] = anyValue(in_);
                }
                deliver(message);
                break;
            }
            case 8: deliver({{"type", "frame-ack"}, {"offer", id}, {"seq", anyValue(in_)}}); break;
            case 9:
                if (!platform_.view.alerts.empty()) {
                    // Gives -1 to 2, of which only 1 counts as the owner's permission in the
                    // model.
                    const int response = static_cast<int>(in_.next() % 4) - 1;
                    if (response == 1) ownerAllowed_ = true;
                    platform_.view.answerLast(response);
                    settle();
                }
                break;
            case 10: {
                // The two low bits choose the action and the next one the new setting: 5 has 5 % 4
                // = 1 and bit 4 set, which turns control on.
                const std::uint8_t b = in_.next();
                if (b % 4 == 0) host_->unattendedChanged((b & 4) != 0);
                if (b % 4 == 1) host_->controlChanged((b & 4) != 0);
                if (b % 4 == 2) {
                    if (FakeWebSocketTask* task = reading()) task->failReceive();
                }
                if (b % 4 == 3 && !platform_.sockets.tasks.empty()) {
                    auto& task = platform_.sockets.last();
                    while (!task.pings.empty()) task.answerPing();
                }
                settle();
                break;
            }
            case 11: capture(); break;
            // Advances by 0 to 31.875 in steps of an eighth, so both short and long timers can
            // fire.
            default: platform_.loop.advance(static_cast<double>(in_.next()) / 8.0); break;
        }
        // Sends are completed first, so whatever the host sends in response to a completion is
        // checked in this same step.
        completeSends();
        check();
    }

    ~Session() {
        // The destructor's body runs before any member is destroyed, so work left on the loop by
        // terminate() still finds the host and the platform alive.
        host_->terminate();
        platform_.loop.runPending();
    }

private:
    void settle() { platform_.loop.runPending(); }
    // The connection of the moment, when it is reading: a transport delivers nothing otherwise.
    FakeWebSocketTask* reading() {
        if (platform_.sockets.tasks.empty()) return nullptr;
        // Only the newest connection is used; earlier ones get no further messages.
        FakeWebSocketTask& task = platform_.sockets.last();
        return task.pendingReceive && *task.pendingReceive ? &task : nullptr;
    }
    // Strings of arbitrary bytes go out as the UTF-8 a relay would send (a byte that is not UTF-8
    // becomes U+FFFD); raw bytes go through deliverRaw.
    void deliver(const json& message) {
        deliverRaw({WebSocketMessage::Kind::text, message.dump(-1, ' ', false, json::error_handler_t::replace)});
    }
    void deliverRaw(WebSocketMessage message) {
        if (FakeWebSocketTask* task = reading()) {
            task->deliver(std::move(message));
            // Runs what the delivery queued, so the host has reacted before the next action.
            settle();
        }
    }
    void completeSends() {
        for (auto& task : platform_.sockets.tasks) {
            while (task->unansweredSends() > 0) {
                task->completeSend();
                settle();
            }
        }
    }

    void capture() {
        auto& captures = platform_.captures.captures;
        if (captures.empty()) return;
        // Only the newest capture is driven; callbacks of replaced ones are not exercised.
        FakeCapture& capture = *captures.back();
        const std::uint8_t b = in_.next();
        switch (b % 4) {
            case 0:
                if (capture.startDone) capture.finishStart((b & 4) != 0);
                break;
            case 1: {
                const std::string record = in_.text(40);
                try {
                    // Sizes are even, from 2 to 16. Only HostError is caught, so any other
                    // exception from a malformed record still ends the run as a finding.
                    const VideoConfiguration configuration(
                        std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()),
                        2 * (in_.next() % 8 + 1), 2 * (in_.next() % 8 + 1));
                    capture.configure(configuration);
                } catch (const HostError&) {
                    // Not a record an encoder would give; nothing to deliver.
                }
                break;
            }
            case 2: {
                const std::string bytes = in_.text(64);
                // Three cases: 2 leaves the mark empty, 6 makes it false and 14 makes it true.
                std::optional<bool> keyFrame;
                if (b & 4) keyFrame = (b & 8) != 0;
                capture.frame({bytes.begin(), bytes.end()}, keyFrame);
                break;
            }
            default:
                if (capture.callbacks.failure) capture.callbacks.failure();
                break;
        }
        settle();
    }

    // Messages are read in the order they were sent, so a consent enters admitted_ before the
    // packets behind it are judged, and a packet ahead of the first consent traps. A trap aborts
    // the process, which makes the fuzzer keep the input.
    void check() {
        for (auto& task : platform_.sockets.tasks) {
            // Remembers how far this connection was read, so each message is judged once, with the
            // model as it stood after the step that sent it.
            auto& seen = checked_[task.get()];
            for (; seen < task->sent.size(); ++seen) {
                const WebSocketMessage& message = task->sent[seen].message;
                if (message.kind == WebSocketMessage::Kind::binary) {
                    // A picture stream (JPEG) has no video-config: a packet needs only a controller let in.
                    if (admitted_.empty()) __builtin_trap();  // a packet before any controller was let in
                    continue;
                }
                // parse() is told not to throw, but value() throws on anything that is not an
                // object, so malformed text from the host ends the run as well.
                const json sent = json::parse(message.data, nullptr, false);
                const std::string type = sent.value("type", "");
                const std::string offer = sent.value("offer", "");
                if (type == "consent" && sent.value("allow", false)) {
                    if (!proven_.contains(offer)) __builtin_trap();  // let in without a valid proof
                    // The preference may have been switched off in the same step that let the
                    // controller in; everUnattended_ still knows it was on after an earlier step.
                    if (!platform_.prefs.values[PrefKey::unattended] && !ownerAllowed_ && !everUnattended_) {
                        __builtin_trap();  // let in with neither the owner's answer nor unattended access
                    }
                    if (sent.value("control", false)) controlGranted_ = true;
                    admitted_.insert(offer);
                }
                if (type == "video-config" && !admitted_.contains(offer)) {
                    __builtin_trap();  // video for a controller not let in
                }
            }
        }
        // Comes after the loop, because a consent sent in this step may be what granted control.
        if (!platform_.events.events.empty() && !controlGranted_) __builtin_trap();  // input without control
        if (platform_.prefs.values[PrefKey::unattended]) everUnattended_ = true;
    }

    Bytes& in_;
    FakeHostPlatform platform_;
    // Declared after platform_, which it is made from, and therefore destroyed before it.
    std::unique_ptr<HostController> host_ = platform_.makeHost();
    // Two ids of 32 characters let offers compete, and "x" is too short to be one. The third nonce
    // below is likewise one digit too long.
    const std::array<std::string, 3> ids_{std::string(32, '1'), std::string(32, '2'), "x"};
    const std::array<std::string, 3> nonces_{std::string(64, 'e'), std::string(64, 'f'), std::string(64, 'e') + "0"};
    // The nonce last offered under each id.
    std::map<std::string, std::string> offered_;
    std::set<std::string> proven_;
    // Filled from the host's own consents, not from what was sent to it.
    std::set<std::string> admitted_;
    std::map<const void*, std::size_t> checked_;
    bool ownerAllowed_ = false;
    bool everUnattended_ = false;
    bool controlGranted_ = false;
};

}  // namespace
}  // namespace rh::test

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rh::test::Bytes in(data, size);
    rh::test::Session session(in);
    // Every step takes at least one byte while any are left, so the loop ends; the cap bounds the
    // time spent on long inputs. `in` is declared before the session, which keeps a reference to
    // it.
    for (int steps = 0; !in.empty() && steps < 200; ++steps) session.step();
    return 0;
}
