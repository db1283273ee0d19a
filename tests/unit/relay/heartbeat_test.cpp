/*
 * Tests how a dead connection is noticed by its pings and how the host then spaces its attempts to
 * reconnect. Time moves only through loop.advance, which makes the intervals exact. A lost
 * connection schedules one new attempt, and pausing or terminating must leave no attempt behind.
 */
#include <gtest/gtest.h>

#include "tests/unit/relay/relay_fixture.h"

namespace rh::test {
namespace {

using Heartbeat = RelayFixture;

TEST_F(Heartbeat, PingsEveryTwentySecondsWhilePongsComeBack) {
    startRegistered();
    for (int tick = 1; tick <= 3; ++tick) {
        loop.advance(20);
        // Still 1 on each tick, so an answered ping leaves the list.
        ASSERT_EQ(task().pings.size(), 1u) << "tick " << tick;
        task().answerPing();
        loop.runPending();
    }
    EXPECT_EQ(host->statusText(), "在线等待");
    EXPECT_EQ(sockets.tasks.size(), 1u);
}

TEST_F(Heartbeat, AFailedPongReconnects) {
    startRegistered();
    loop.advance(20);
    task().answerPing(std::string("connection lost"));
    loop.runPending();
    EXPECT_EQ(host->statusText(), "正在重连");
    EXPECT_EQ(view.stateText, "网络心跳中断。 已停止画面和输入，1 秒后自动重连。可随时暂停。");
}

// The next tick doubles as the deadline for the pong: 19.9 + 0.1 seconds after the ping the
// connection is given up.
TEST_F(Heartbeat, APongStillMissingAtTheNextTickReconnects) {
    startRegistered();
    loop.advance(20);
    ASSERT_EQ(task().pings.size(), 1u);
    loop.advance(19.9);
    EXPECT_EQ(host->statusText(), "在线等待");
    loop.advance(0.1);
    EXPECT_EQ(host->statusText(), "正在重连");
    EXPECT_EQ(view.stateText, reconnectText("网络心跳中断。", 1));
    EXPECT_EQ(task().pings.size(), 1u) << "no second ping on a connection found dead";
}

TEST_F(Heartbeat, ReconnectDelaysGrowToFifteenSecondsAndResetAfterReady) {
    startService();
    // The delay doubles up to 8 and is then held at 15 instead of 16. Opening a socket does not
    // reset it; only the "ready" after the loop does.
    for (int delay : {1, 2, 4, 8, 15, 15}) {
        task().failReceive();
        loop.runPending();
        EXPECT_EQ(view.stateText, reconnectText("与中转服务器的连接已中断。", delay));
        const auto before = sockets.tasks.size();
        loop.advance(delay - 0.001);
        EXPECT_EQ(sockets.tasks.size(), before);
        loop.advance(0.001);
        ASSERT_EQ(sockets.tasks.size(), before + 1);
        EXPECT_EQ(host->statusText(), "正在重连");
    }
    completeSends();
    deliver(ready());
    task().failReceive();
    loop.runPending();
    EXPECT_EQ(view.stateText, reconnectText("与中转服务器的连接已中断。", 1));
}

TEST_F(Heartbeat, PausingDuringTheDelayCancelsTheReconnect) {
    startRegistered();
    for (int i = 0; i < 4; ++i) {
        task().failReceive();
        loop.runPending();
        // Long enough for delays of 1, 2, 4 and 8 seconds. After the shortest, the new connection
        // has been open for 14 seconds, just under the 15 the registration watchdog allows.
        loop.advance(15);
    }
    task().failReceive();
    loop.runPending();
    ASSERT_EQ(view.stateText, reconnectText("与中转服务器的连接已中断。", 15));
    const auto tasks = sockets.tasks.size();
    loop.advance(3);
    host->toggleService();
    // Far beyond the 12 seconds that were left of the delay.
    loop.advance(60);
    EXPECT_EQ(sockets.tasks.size(), tasks);
    EXPECT_EQ(host->statusText(), "已暂停");
    EXPECT_EQ(loop.activeTimers(), 0u);
}

TEST_F(Heartbeat, FailuresWhileNotWantedOrQuittingAreIgnored) {
    startRegistered();
    host->applicationWillTerminate();
    // 1001 is the WebSocket close code for an endpoint going away.
    EXPECT_EQ(task().closeCode, 1001);
    host->transportFailed("网络心跳中断。");
    EXPECT_EQ(host->statusText(), "在线等待") << "termination leaves the last status";
    loop.advance(60);
    EXPECT_EQ(sockets.tasks.size(), 1u);
}

}  // namespace
}  // namespace rh::test
