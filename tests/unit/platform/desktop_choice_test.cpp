/*
 * Checks how the desktop kind is chosen from three session strings and a question about the
 * portal. A forced "x11" or "wayland" decides alone; after that comes the session type, and the
 * portal's answer is needed only where the session looks like Wayland. Each row also says whether
 * the portal is to be asked at all.
 */
#include "platform/linux/desktop_choice.h"

#include <gtest/gtest.h>

namespace rh {
namespace {

TEST(DesktopChoice, FollowsTheSessionThePortalAndTheOverride) {
    const struct {
        SessionSignals session;
        bool portal;
        DesktopKind kind;
        bool asksPortal;
    } cases[] = {
        {{"", "wayland", "wayland-0"}, true, DesktopKind::wayland, true},
        {{"", "wayland", "wayland-0"}, false, DesktopKind::x11, true},  // Xwayland only
        {{"", "", "wayland-0"}, true, DesktopKind::wayland, true},      // no session type
        {{"", "x11", "wayland-0"}, true, DesktopKind::x11, false},      // a nested compositor
        {{"", "x11", ""}, true, DesktopKind::x11, false},
        {{"", "tty", ""}, true, DesktopKind::x11, false},
        {{"x11", "wayland", "wayland-0"}, true, DesktopKind::x11, false},
        {{"wayland", "x11", ""}, false, DesktopKind::wayland, false},
        {{"mir", "wayland", "wayland-0"},
         true,
         DesktopKind::wayland,
         true},  // an unknown value forces nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session.forced + "/" + c.session.sessionType + "/" + c.session.waylandDisplay);
        bool asked = false;
        // The portal is passed as a callback, so the test can tell a choice made without it from
        // one that merely agrees with its answer.
        EXPECT_EQ(chooseDesktop(c.session,
                                [&] {
                                    asked = true;
                                    return c.portal;
                                }),
                  c.kind);
        EXPECT_EQ(asked, c.asksPortal);
    }
}

}  // namespace
}  // namespace rh
