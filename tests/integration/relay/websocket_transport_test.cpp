/*
 * Tests the WebSocket client alone against the test relay: message order and size limits, pings,
 * closing, failures and certificate checks. Completions run on the factory's I/O thread, so the
 * helpers put each one into a shared Outcome, where the test thread waits for it and can count how
 * often it ran. Most tests start from connected(), which proves the link with one message, while
 * others queue work before start() to cover the time before the handshake. The common rule is that
 * accepted work completes once, with success or an error, for as long as the factory lives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/linux/net/beast_websocket.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"

namespace rh {
namespace {

using namespace std::chrono_literals;
using test::RelayConnection;
using test::TestRelay;

// An upper bound, not a delay: a wait returns as soon as its outcome is there, so the full time is
// spent only when a completion stays away.
constexpr auto kWait = 5s;

// One completion's outcome, handed from the I/O thread to the test: how often it ran, on which
// thread, and with what.
template <class T>
class Outcome {
public:
    void set(T value) {
        {
            // The inner scope releases the lock before notifying, so the woken thread does not run
            // straight into a held mutex.
            std::lock_guard lock(mutex_);
            ++calls_;
            thread_ = std::this_thread::get_id();
            // The first value stays and later runs only raise the count, so a completion that runs
            // twice shows up in calls() without changing the result.
            if (!value_) value_ = std::move(value);
        }
        changed_.notify_all();
    }
    // The outcome, waiting at most `timeout` for it.
    std::optional<T> wait(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        // The predicate covers a completion that ran before the wait began, as well as spurious
        // wakeups.
        changed_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        // Empty means that nothing ran in time. When T is Error the optionals nest: the outer one
        // tells whether the completion ran, the inner one whether it reported an error.
        return value_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::thread::id thread() const {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    // Mutable so that the const getters can lock it; they read fields that the I/O thread writes.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
    int calls_ = 0;
    std::thread::id thread_;
};

using Error = std::optional<std::string>;
// Holds both arguments of a receive completion. A message and an error together break the
// contract, which failed() checks.
struct Received {
    std::optional<WebSocketMessage> message;
    Error error;
};

WebSocketMessage text(std::string data) {
    return {WebSocketMessage::Kind::text, std::move(data)};
}
WebSocketMessage binary(std::string data) {
    return {WebSocketMessage::Kind::binary, std::move(data)};
}

// The callback holds a share of the outcome, so a completion that arrives after the test has
// dropped its own pointer still writes to a live object.
std::shared_ptr<Outcome<Error>> sendOn(WebSocketTask& task, WebSocketMessage message) {
    auto outcome = std::make_shared<Outcome<Error>>();
    task.send(std::move(message), [outcome](Error error) { outcome->set(std::move(error)); });
    return outcome;
}

std::shared_ptr<Outcome<Received>> receiveOn(WebSocketTask& task) {
    auto outcome = std::make_shared<Outcome<Received>>();
    task.receive([outcome](std::optional<WebSocketMessage> message, Error error) {
        outcome->set({std::move(message), std::move(error)});
    });
    return outcome;
}

std::shared_ptr<Outcome<Error>> pingOn(WebSocketTask& task) {
    auto outcome = std::make_shared<Outcome<Error>>();
    task.sendPing([outcome](Error error) { outcome->set(std::move(error)); });
    return outcome;
}

// The message a receive delivered; fails the test on an error or timeout.
std::optional<WebSocketMessage> messageOf(Outcome<Received>& outcome) {
    auto result = outcome.wait();
    if (!result) {
        ADD_FAILURE() << "no receive completion";
        return std::nullopt;
    }
    if (result->error) ADD_FAILURE() << "receive failed: " << *result->error;
    return result->message;
}

// Whether the completion reported an error; fails the test if it never ran.
template <class T>
bool failed(Outcome<T>& outcome) {
    auto result = outcome.wait();
    if (!result) {
        ADD_FAILURE() << "no completion";
        return false;
    }
    // Decided at compile time, because an Error outcome has no message or error member and the
    // first branch would not compile for it.
    if constexpr (std::is_same_v<T, Received>) {
        EXPECT_FALSE(result->message && result->error) << "both a message and an error";
        return result->error.has_value() && !result->message;
    } else {
        // The arrow reaches the inner optional, so this asks whether an error text is present, not
        // whether the completion ran.
        return result->has_value();
    }
}

// The relay is declared first so that the factory, and with it every client, goes first.
class WebSocketTransportTest : public ::testing::Test {
protected:
    // The size limit is set before start(), so it already holds for the first message. The factory
    // is a parameter because some tests destroy their own one early.
    std::shared_ptr<WebSocketTask> open(WebSocketFactory& from) {
        auto task = from.makeTask(relay.endpoint());
        task->setMaximumMessageSize(4096);
        task->start();
        return task;
    }

    // An open client and the relay's side of it, with one message through to be sure.
    std::pair<std::shared_ptr<WebSocketTask>, std::shared_ptr<RelayConnection>> connected() {
        // The greeting shows that the handshake is done at both ends. Reading it here also leaves
        // the relay's next receive() free for the test's own messages. The connection may come
        // back null, so callers that use it assert it first.
        auto task = open(factory);
        auto connection = relay.accept();
        EXPECT_TRUE(connection) << "the relay saw no connection";
        EXPECT_FALSE(failed(*sendOn(*task, text("hello"))));
        if (connection) {
            EXPECT_TRUE(connection->receive());
        }
        return {task, connection};
    }

    TestRelay relay;
    BeastWebSocketFactory factory;
};

TEST_F(WebSocketTransportTest, HandshakeRequestsTheTargetAndMessagesCrossInOrderBothWays) {
    auto task = open(factory);
    auto connection = relay.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->target(), "/browser/v2/socket");
    EXPECT_EQ(connection->hostHeader(), "127.0.0.1:" + std::to_string(relay.port()));

    // The binary message starts with a zero byte, hence the explicit length of 3; the last text
    // has characters beyond ASCII.
    const std::vector<WebSocketMessage> outbound = {text(R"({"role":"agent-v2"})"),
                                                    binary(std::string("\0\xff\x01", 3)), text("第二")};
    // The outcomes are dropped here, as the relay's side shows both arrival and order.
    for (const auto& message : outbound) sendOn(*task, message);
    for (const auto& message : outbound) EXPECT_EQ(connection->receive(), message);

    const std::vector<WebSocketMessage> inbound = {text(R"({"type":"ready"})"),
                                                   binary(std::string("\x80\0", 2)), text("")};
    // The three messages are sent before the first receive is posted, so the client has to hand
    // them out later, one per receive and in order.
    for (const auto& message : inbound) ASSERT_TRUE(connection->send(message));
    for (const auto& message : inbound) {
        auto received = receiveOn(*task);
        // The last message is an empty text, which must arrive as a message and not look like an
        // error or a close.
        EXPECT_EQ(messageOf(*received), message);
        EXPECT_NE(received->thread(), std::this_thread::get_id());
    }
}

TEST_F(WebSocketTransportTest, SendCompletionsRunOnceEachInCallOrderIncludingThoseBeforeTheHandshake) {
    // The callbacks refer to these locals, which are declared before the factory and so outlive it
    // even if an assertion ends the test early.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Error> errors;
    std::condition_variable changed;
    auto sendNumbered = [&](WebSocketTask& task, int number) {
        task.send(text(std::to_string(number)), [&, number](Error error) {
            {
                std::lock_guard lock(mutex);
                order.push_back(number);
                errors.push_back(std::move(error));
            }
            changed.notify_all();
        });
    };

    auto own = std::make_unique<BeastWebSocketFactory>();
    auto task = own->makeTask(relay.endpoint());
    // Numbers 1 to 3 are queued on a task that has not started, and 4 to 6 follow right after
    // start(), possibly while the handshake is still running. The order has to hold across that
    // boundary.
    for (int number = 1; number <= 3; ++number) sendNumbered(*task, number);
    task->start();
    for (int number = 4; number <= 6; ++number) sendNumbered(*task, number);

    auto connection = relay.accept();
    ASSERT_TRUE(connection);
    for (int number = 1; number <= 6; ++number)
        EXPECT_EQ(connection->receive(), text(std::to_string(number)));
    {
        std::unique_lock lock(mutex);
        // The relay can read the sixth message before its completion has run on the client, so the
        // completions need a wait of their own.
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return order.size() >= 6; }));
    }

    // Nothing more arrives once the connection and the factory are gone.
    task->cancel(1000);
    EXPECT_EQ(connection->clientCloseCode(), 1000);
    own.reset();
    std::lock_guard lock(mutex);
    // The comparison is exact: a completion that ran twice would add a seventh entry, and a late
    // one would be out of place.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Six empty optionals, so none of the sends reported an error, those queued before the
    // handshake included.
    EXPECT_EQ(errors, std::vector<Error>(6));
}

struct SizeCase {
    const char* name;
    WebSocketMessage::Kind kind;
    std::size_t size;
    bool delivered;
};

class InboundSizeTest : public WebSocketTransportTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(InboundSizeTest, MessagesOverTheMaximumFailTheReceive) {
    auto [task, connection] = connected();
    ASSERT_TRUE(connection);
    const WebSocketMessage message{GetParam().kind, std::string(GetParam().size, 'x')};
    // The receive is posted before the message goes out, so the oversized cases have a pending
    // completion to fail.
    auto received = receiveOn(*task);
    ASSERT_TRUE(connection->send(message));

    if (GetParam().delivered) {
        EXPECT_EQ(messageOf(*received), message);
    } else {
        EXPECT_TRUE(failed(*received));
        EXPECT_EQ(connection->clientCloseCode(), 1009);  // message too big
        // An oversized message ends the whole connection, not just the receive that met it.
        EXPECT_TRUE(failed(*sendOn(*task, text("after"))));
    }
}

// Each kind is tried on both sides of the 4096 byte limit set in open(): 4096 is delivered and
// 4097 is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, InboundSizeTest,
                         ::testing::Values(SizeCase{"text4096", WebSocketMessage::Kind::text, 4096, true},
                                           SizeCase{"binary4096", WebSocketMessage::Kind::binary, 4096, true},
                                           SizeCase{"text4097", WebSocketMessage::Kind::text, 4097, false},
                                           SizeCase{"binary4097", WebSocketMessage::Kind::binary, 4097,
                                                    false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(WebSocketTransportTest, EveryOutstandingPingCompletesWhenThePongsArrive) {
    auto [task, connection] = connected();
    auto received = receiveOn(*task);  // pongs are read by the outstanding receive
    std::vector<std::shared_ptr<Outcome<Error>>> pings;
    for (int i = 0; i < 3; ++i) pings.push_back(pingOn(*task));
    for (auto& ping : pings) {
        auto result = ping->wait();
        // An empty outer optional means that the ping never completed; the next check looks at the
        // inner one, which is empty on success.
        ASSERT_TRUE(result) << "no pong";
        EXPECT_EQ(*result, std::nullopt);
        EXPECT_EQ(ping->calls(), 1);
        EXPECT_NE(ping->thread(), std::this_thread::get_id());
    }
    // Pongs pass through the pending receive without completing it, as only data messages do that.
    EXPECT_EQ(received->calls(), 0);
}

TEST_F(WebSocketTransportTest, AnUnansweredPingFailsWhenTheHalfOpenConnectionIsDropped) {
    auto [task, connection] = connected();
    ASSERT_TRUE(connection);
    auto received = receiveOn(*task);
    // The relay has to stop reading before the ping goes out, or it could answer before the test
    // drops the connection.
    connection->stopReading();
    auto ping = pingOn(*task);

    // The ping reached the relay, which does not read it, so no pong can be on its way.
    ASSERT_TRUE(connection->waitForUnreadData());
    EXPECT_EQ(ping->calls(), 0);

    connection->drop();
    EXPECT_TRUE(failed(*ping));
    EXPECT_TRUE(failed(*received));
    EXPECT_EQ(ping->calls(), 1);
}

TEST_F(WebSocketTransportTest, CancelClosesWithTheCodeAndFailsWhatIsPending) {
    // Both rounds use the same factory and relay, so cancelling one task must leave the next one
    // able to connect.
    for (std::uint16_t code : {1000, 1001}) {
        SCOPED_TRACE(code);
        auto [task, connection] = connected();
        ASSERT_TRUE(connection);
        auto received = receiveOn(*task);

        task->cancel(code);

        EXPECT_EQ(connection->clientCloseCode(), code);
        EXPECT_TRUE(failed(*received));
        auto late = sendOn(*task, text("late"));
        EXPECT_TRUE(failed(*late));
        // Even a send that is bound to fail completes on another thread, not inside the call, so
        // callers need not expect a callback while send() is still running.
        EXPECT_NE(late->thread(), std::this_thread::get_id());
        EXPECT_TRUE(failed(*receiveOn(*task)));
    }
}

TEST_F(WebSocketTransportTest, CancelBeforeResumeFailsQueuedWork) {
    auto task = factory.makeTask(relay.endpoint());
    auto sent = sendOn(*task, text("hello"));
    auto received = receiveOn(*task);
    auto ping = pingOn(*task);

    task->cancel(1001);
    // Starting after the cancel must not revive the task: the send, receive and ping queued before
    // it still have to fail.
    task->start();

    EXPECT_TRUE(failed(*sent));
    EXPECT_TRUE(failed(*received));
    EXPECT_TRUE(failed(*ping));
}

// A relay that no longer reads leaves a large send stuck on the wire and the close unanswered;
// the connection still ends within its close grace and the stuck send fails.
TEST_F(WebSocketTransportTest, CancelOnARelayThatStoppedReadingStillEnds) {
    auto [task, connection] = connected();
    ASSERT_TRUE(connection);
    connection->stopReading();
    auto received = receiveOn(*task);
    // 64 << 20 is 67,108,864 bytes, far more than socket buffers normally take, so the send cannot
    // finish while the relay is not reading.
    auto stuck = sendOn(*task, binary(std::string(64 << 20, 'x')));
    ASSERT_TRUE(connection->waitForUnreadData());

    task->cancel(1001);

    EXPECT_TRUE(failed(*received));
    // failed() waits for kWait at most, so the close grace has to end within those 5 seconds.
    EXPECT_TRUE(failed(*stuck));
    EXPECT_EQ(stuck->calls(), 1);
}

TEST_F(WebSocketTransportTest, RelayCloseFailsThePendingReceiveAndLaterSends) {
    auto [task, connection] = connected();
    ASSERT_TRUE(connection);
    auto received = receiveOn(*task);

    // Codes from 4000 to 4999 are left to applications by the WebSocket protocol; the client has
    // to treat such a close as the end like any other.
    EXPECT_TRUE(connection->close(4000));

    EXPECT_TRUE(failed(*received));
    EXPECT_TRUE(failed(*sendOn(*task, text("late"))));
}

TEST_F(WebSocketTransportTest, RefusedConnectionFailsReceiveSendAndPing) {
    test::ClosedPort closed;
    auto task = factory.makeTask({false, "127.0.0.1", closed.port(), "/browser/v2/socket"});
    auto sent = sendOn(*task, text("hello"));
    auto received = receiveOn(*task);
    auto ping = pingOn(*task);
    // The work is queued before start(), so the refusal meets a send, a receive and a ping that
    // are already waiting, and each has to be told.
    task->start();

    EXPECT_TRUE(failed(*sent));
    EXPECT_TRUE(failed(*received));
    EXPECT_TRUE(failed(*ping));
}

TEST_F(WebSocketTransportTest, DestroyingTheFactoryRunsPendingCompletionsFirstAndNoneAfter) {
    auto own = std::make_unique<BeastWebSocketFactory>();
    auto task = open(*own);
    auto connection = relay.accept();
    ASSERT_TRUE(connection);
    auto received = receiveOn(*task);
    auto ping = pingOn(*task);  // may or may not be answered before the end; either way once

    // Destruction has to run the pending completions before it returns, which is why the counts
    // below are read without waiting.
    own.reset();

    EXPECT_EQ(received->calls(), 1);
    EXPECT_EQ(ping->calls(), 1);
    EXPECT_TRUE(failed(*received));
    EXPECT_TRUE(connection->waitForEnd());
    // The task outlives its factory: calls are accepted and never answered.
    auto late = sendOn(*task, text("late"));
    task->cancel(1001);
    task.reset();
    // Can be read at once: with the factory gone, nothing is left to run the completion.
    EXPECT_EQ(late->calls(), 0);
}

// Trust and the names in the certificate vary separately, and opens is the result expected from
// the two together.
struct TlsCase {
    const char* name;
    std::vector<std::string> certificateNames;
    bool trusted;
    bool opens;
    bool trustedByEndpoint = false;  // the certificate comes with the endpoint instead of SSL_CERT_FILE
};

class SecureTransportTest : public ::testing::TestWithParam<TlsCase> {};

// The relay's certificate is self-signed; trusting it goes through SSL_CERT_FILE, which the
// factory's system CA store honours.
TEST_P(SecureTransportTest, OnlyAVerifiedCertificateForTheHostOpens) {
    TestRelay relay(TestRelay::Options{true, GetParam().certificateNames});
    test::TempDir directory;
    // Declared before the factory, so the variable is in place when the factory is built and stays
    // set until after it is destroyed. It remains empty in the cases that do not use the
    // environment.
    std::optional<test::ScopedEnv> trust;
    if (GetParam().trusted) {
        const auto file = directory.path() / "relay.pem";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the variable points to it.
        std::ofstream(file) << relay.certificatePEM();
        trust.emplace("SSL_CERT_FILE", file.string());
    }
    BeastWebSocketFactory factory;

    WebSocketEndpoint endpoint = relay.endpoint();
    if (GetParam().trustedByEndpoint) endpoint.trustedCertificates = relay.certificatePEM();
    auto task = factory.makeTask(endpoint);
    task->setMaximumMessageSize(4096);
    // Both are queued before start(), so a refused certificate has a send and a receive to fail.
    auto sent = sendOn(*task, text("hello"));
    auto received = receiveOn(*task);
    task->start();

    if (GetParam().opens) {
        auto connection = relay.accept();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->receive(), text("hello"));
        ASSERT_TRUE(connection->sendText("ready"));
        EXPECT_EQ(messageOf(*received), text("ready"));
        const auto result = sent->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, std::nullopt);
    } else {
        EXPECT_TRUE(failed(*sent));
        const auto result = received->wait();
        // The receive's error text is checked next, so a timeout or a missing error has to stop
        // the test here.
        ASSERT_TRUE(result && result->error);
        // Told apart from other failures, so that the owner reads why.
        EXPECT_TRUE(result->error->starts_with(certificateRefusedPrefix)) << *result->error;
    }
}

// Trust alone does not open a connection: a trusted certificate for relay.invalid is refused
// because the endpoint is 127.0.0.1. This holds for both ways of trusting it.
INSTANTIATE_TEST_SUITE_P(Certificates, SecureTransportTest,
                         ::testing::Values(TlsCase{"selfSignedUntrusted", {"127.0.0.1"}, false, false},
                                           TlsCase{"trustedForTheAddress", {"127.0.0.1"}, true, true},
                                           TlsCase{"trustedForAnotherName", {"relay.invalid"}, true, false},
                                           TlsCase{"endpointTrustsIt", {"127.0.0.1"}, false, true, true},
                                           TlsCase{"endpointTrustsItForAnotherName", {"relay.invalid"}, false, false, true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace rh
