#include "tests/support/wayland_stack.h"

#include <gtest/gtest.h>

namespace rh::test {
namespace {

// The stack the Wayland tests run on: the portal offers both interfaces on its private bus.
TEST(WaylandStackTest, OffersScreenCastAndRemoteDesktop) {
    WaylandStack stack;
    EXPECT_GE(stack.portalVersion("ScreenCast").value_or(0), 1u);
    EXPECT_GE(stack.portalVersion("RemoteDesktop").value_or(0), 1u);
    EXPECT_EQ(stack.environment().at("XDG_SESSION_TYPE"), "wayland");
}

}  // namespace
}  // namespace rh::test
