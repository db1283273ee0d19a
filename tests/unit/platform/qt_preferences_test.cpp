/*
 * Checks stored preferences through the exact text of the file they leave and through a second
 * instance on the same path, then checks how the default path is derived from the environment.
 */
#include "platform/qt/qt_preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/processes.h"

namespace rh {
namespace {

TEST(QtPreferences, StoresBooleansUnderGeneralAndReadsAbsentAsFalse) {
    test::TempDir dir;
    const auto path = (dir.path() / "com.velmorasolen.remote.host.conf").string();
    {
        // This instance ends with the block, so the file is read only after its destructor has
        // run.
        QtPreferences prefs(path);
        EXPECT_FALSE(prefs.boolValue("ownerEnabledServiceV2"));
        prefs.setBool("ownerEnabledServiceV2", true);
        prefs.setBool("ownerEnabledControlV2", false);
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Keys are expected in sorted order, Control before Service, although they were set the other
    // way round.
    EXPECT_EQ(text.str(), "[General]\nownerEnabledControlV2=false\nownerEnabledServiceV2=true\n");

    QtPreferences again(path);
    EXPECT_TRUE(again.boolValue("ownerEnabledServiceV2"));
    EXPECT_FALSE(again.boolValue("ownerEnabledControlV2"));
    EXPECT_FALSE(again.boolValue("ownerEnabledUnattendedV2"));
}

TEST(QtPreferences, DefaultPathFollowsXdgConfigHome) {
    {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", std::string("/tmp/cfg"));
        EXPECT_EQ(QtPreferences::defaultPath(), "/tmp/cfg/com.velmorasolen.remote.host.conf");
    }
    // With no XDG_CONFIG_HOME, the path falls back to .config under HOME.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv home("HOME", std::string("/home/owner"));
    EXPECT_EQ(QtPreferences::defaultPath(), "/home/owner/.config/com.velmorasolen.remote.host.conf");
}

}  // namespace
}  // namespace rh
