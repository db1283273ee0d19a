#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/x11/x_display.h"
#include "tests/support/processes.h"

namespace rh::test {
namespace {

// Any of the program's Xlib connections that finds the server gone ends the program with one line
// and status 1, instead of Xlib's screenful and an exit() that runs destructors under other threads.
TEST(XServerLoss, EndsTheProgramWithOneLineWhicheverConnectionNotices) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            XvfbServer x;
            quitWhenTheXServerGoesAway();
            XDisplayHandle display = openXDisplay(x.display());
            if (!display) std::_Exit(3);
            x.stop();
            XSync(display.get(), False);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1),
        // Xvfb shares the standard error of the child: its own notices may come first.
        "remote-host: the connection to the X server of display :[0-9]+ was lost; quitting\\.\n$");
}

}  // namespace
}  // namespace rh::test
