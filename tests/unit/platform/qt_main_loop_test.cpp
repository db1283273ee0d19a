/*
 * Runs the Qt-backed main loop against a real QCoreApplication on the test's own thread. Posted
 * tasks and timers get their turn only while a test pumps events, so each test first queues work
 * and then spins until its effect shows.
 */
#include "platform/qt/qt_main_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <thread>

namespace rh {
namespace {

class QtMainLoopTest : public ::testing::Test {
protected:
    // Spins the event loop until `done` holds (bounded, so a fault fails instead of hanging).
    template <typename Pred>
    bool spinUntil(Pred done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Asks once more, so a condition met in the last pass before the 5000 ms limit still
        // counts.
        return done();
    }

    int argc = 1;
    char name[8] = "test";
    char* argv[1] = {name};
    // Keeps references to argc and argv, so both are declared first; the loop comes after and is
    // destroyed before the application.
    QCoreApplication app{argc, argv};
    QtMainLoop loop;
};

TEST_F(QtMainLoopTest, PostFromAnotherThreadRunsOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    std::thread poster([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
    poster.join();
    ASSERT_TRUE(spinUntil([&] { return ranOn != std::thread::id(); }));
    EXPECT_EQ(ranOn, mainThread);
}

TEST_F(QtMainLoopTest, TimersFireUntilInvalidatedEvenFromTheirOwnHandler) {
    int once = 0;
    auto oneShot = loop.schedule(0, false, [&] { ++once; });
    int ticks = 0;
    std::unique_ptr<Timer> repeating;
    repeating = loop.schedule(0, true, [&] {
        if (++ticks == 3) repeating.reset();  // dropped from inside its own handler
    });
    auto cancelled = loop.schedule(0, false, [&] { ADD_FAILURE() << "cancelled timer fired"; });
    cancelled->cancel();

    ASSERT_TRUE(spinUntil([&] { return once == 1 && !repeating; }));
    // Extra passes give a surplus fire the chance to show: a repeating timer still alive at zero
    // delay would push ticks past 3.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(once, 1);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(oneShot->isValid());
    EXPECT_GT(loop.uptime(), 0.0);
}

}  // namespace
}  // namespace rh
