/*
 * Tests the host's sending side: one message is with the socket at a time, and the rest wait in
 * the outbound queue until its completion releases the next. Messages that cannot be sent as they
 * are get dropped without disturbing the connection, but a full queue or a failed send costs the
 * connection and everything still waiting.
 */
#include <gtest/gtest.h>

#include "tests/unit/relay/relay_fixture.h"

namespace rh::test {
namespace {

using Queue = RelayFixture;

TEST_F(Queue, OneSendInFlightAndMessagesLeaveInOrder) {
    startRegistered();
    for (int i = 0; i < 3; ++i) host->send({{"type", "probe"}, {"n", i}});
    ASSERT_EQ(task().sent.size(), 2u) << "hello sent earlier, then only the first probe";
    // Three probes were sent: one is in flight and two wait.
    EXPECT_EQ(host->relay().outbound.size(), 2u);
    completeSends();
    const auto sent = task().sentJSON();
    ASSERT_EQ(sent.size(), 4u);
    // Index 0 is the hello, so probe i is found at i + 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i + 1]["n"], i);
    EXPECT_FALSE(host->relay().sending);
}

TEST_F(Queue, JSONOverTheTextLimitIsDroppedSilently) {
    startRegistered();
    nlohmann::json message = {{"type", "probe"}, {"pad", ""}};
    const std::size_t base = message.dump().size();
    // base is the size with an empty pad, so this message comes to 4097 bytes, one over the limit;
    // the later one comes to exactly 4096 and is sent.
    message["pad"] = std::string(4097 - base, 'x');
    host->send(message);
    EXPECT_EQ(task().sent.size(), 1u);
    EXPECT_TRUE(host->relay().outbound.empty());
    EXPECT_EQ(host->statusText(), "在线等待");

    message["pad"] = std::string(4096 - base, 'x');
    host->send(message);
    ASSERT_EQ(task().sent.size(), 2u);
    EXPECT_EQ(task().sent.back().message.data.size(), 4096u);

    host->send({{"type", "probe"}, {"text", std::string("\xff")}});  // cannot be serialized
    EXPECT_EQ(task().sent.size(), 2u);
}

TEST_F(Queue, ANinthWaitingMessageTreatsTheConnectionAsLost) {
    startRegistered();
    host->send({{"type", "probe"}, {"n", 0}});  // in flight
    // The message in flight takes no place in the queue, so eight more fit and only the tenth
    // probe overflows it.
    for (int i = 1; i <= 8; ++i) host->send({{"type", "probe"}, {"n", i}});
    EXPECT_EQ(host->relay().outbound.size(), 8u);
    EXPECT_EQ(host->statusText(), "在线等待");

    host->send({{"type", "probe"}, {"n", 9}});
    EXPECT_EQ(host->statusText(), "正在重连");
    EXPECT_EQ(view.stateText, reconnectText("发送队列拥塞，正在释放旧连接。", 1));
    EXPECT_TRUE(host->relay().outbound.empty());
    EXPECT_FALSE(host->relay().sending);

    // The next connection starts with its hello.
    loop.advance(1);
    ASSERT_EQ(sockets.tasks.size(), 2u);
    ASSERT_EQ(task().sent.size(), 1u);
    EXPECT_EQ(task().sentJSON().at(0)["role"], "agent-v2");
}

TEST_F(Queue, ASendErrorReconnectsAndALateOneChangesNothing) {
    startRegistered();
    host->send({{"type", "probe"}});
    task().completeSend(std::string("broken pipe"));
    loop.runPending();
    EXPECT_EQ(view.stateText, reconnectText("无法发送连接消息。", 1));
    EXPECT_FALSE(host->relay().socket);
    // Without a socket nothing is queued.
    host->send({{"type", "probe"}});
    EXPECT_TRUE(host->relay().outbound.empty());
}

}  // namespace
}  // namespace rh::test
