/*
 * Drives a main loop whose clock moves when a test advances it, so timer order and due times can
 * be checked exactly without waiting. Handlers append to a string or bump a counter while an
 * advance runs, and the checks follow each step.
 */
#include "tests/support/virtual_main_loop.h"

#include <gtest/gtest.h>

#include <string>

namespace rh::test {
namespace {

TEST(VirtualMainLoop, RunsDueTimersInTimeOrderAtTheirDueTime) {
    VirtualMainLoop loop;
    std::string order;
    std::vector<double> at;
    auto a = loop.schedule(2.0, false, [&] { order += "a"; at.push_back(loop.uptime()); });
    auto b = loop.schedule(1.0, false, [&] { order += "b"; at.push_back(loop.uptime()); });
    auto c = loop.schedule(1.0, false, [&] { order += "c"; at.push_back(loop.uptime()); });
    loop.post([&] { order += "p"; });

    // Stops one microsecond short of the first due time: the posted task runs, the timers do not.
    loop.advance(0.999999);
    EXPECT_EQ(order, "p");
    loop.advanceMicroseconds(1);
    EXPECT_EQ(order, "pbc");
    loop.advance(5);
    EXPECT_EQ(order, "pbca");
    // Handlers see their own due time, not the end of the advance: a reads 2.0 although that step
    // runs on to 6.0.
    EXPECT_EQ(at, (std::vector<double>{1.0, 1.0, 2.0}));
    EXPECT_DOUBLE_EQ(loop.uptime(), 6.0);
    EXPECT_FALSE(a->isValid());
}

TEST(VirtualMainLoop, RepeatingTimersAndInvalidation) {
    VirtualMainLoop loop;
    int ticks = 0;
    std::unique_ptr<Timer> repeating = loop.schedule(20, true, [&] { ++ticks; });
    // Fires at 20, 40 and 60; the next would be due at 80.
    loop.advance(65);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(repeating->isValid());
    repeating->cancel();
    loop.advance(100);
    EXPECT_EQ(ticks, 3);

    // Destroying the handle cancels it; a timer may drop itself from inside its handler.
    int fired = 0;
    std::unique_ptr<Timer> self;
    self = loop.schedule(1, true, [&] {
        ++fired;
        self.reset();
    });
    auto dropped = loop.schedule(1, false, [&] { ++fired; });
    dropped.reset();
    loop.advance(10);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.activeTimers(), 0u);
}

TEST(VirtualMainLoop, TasksPostedFromTimersRunBeforeLaterTimers) {
    VirtualMainLoop loop;
    std::string order;
    // Both timers are due at 1, so the posted task has to run between two fires of the same
    // instant.
    auto first = loop.schedule(1, false, [&] { loop.post([&] { order += "posted"; }); });
    auto second = loop.schedule(1, false, [&] { order += "+second"; });
    loop.advance(1);
    EXPECT_EQ(order, "posted+second");
}

}  // namespace
}  // namespace rh::test
