/*
 * Drives a host through launch, start and pause by the owner, quitting, copying the ID and
 * reopening, and checks what these steps leave in the window, the secret store and the
 * preferences. The fixture builds the host before the test body runs, but stored state counts at
 * launch, so tests fill secrets and prefs first and call launch() afterwards. Most window texts
 * are spelled out here, so changed wording shows up as a failure.
 */
#include <gtest/gtest.h>

#include <regex>

#include "identity/security_tools.h"
#include "tests/unit/host/host_fixture.h"

namespace rh::test {
namespace {

using HostLifecycle = HostFixture;

TEST_F(HostLifecycle, FirstLaunchCreatesIdentityAndStaysPausedWhateverTheStoredSwitch) {
    // Switched on to prove that the stored switch alone starts nothing: a new identity has no
    // password yet.
    prefs.values[PrefKey::service] = true;
    launch();

    EXPECT_EQ(view.windowsMade, 1);
    EXPECT_EQ(view.statusItemsMade, 1);
    EXPECT_EQ(view.windowShows, 1);
    ASSERT_EQ(secrets.adds, 1);
    ASSERT_TRUE(host->service().credentials);
    const auto& key = host->service().credentials->key;
    // The new item holds the key alone; salt and verifier belong to a password, and none is set.
    EXPECT_EQ(*secrets.item, R"({"key":")" + key + R"("})");
    EXPECT_TRUE(std::regex_match(view.idText, std::regex("设备 ID · [1-9][0-9]{9}")));
    EXPECT_EQ(view.idText, "设备 ID · " + SecurityTools::deviceID(key));
    EXPECT_EQ(view.passwordStateText, "尚未设置连接密码");

    EXPECT_FALSE(host->service().wanted);
    EXPECT_EQ(host->statusText(), "已暂停");
    EXPECT_EQ(view.stateText, "服务已暂停。设置密码后，由本机启动服务。");
    EXPECT_EQ(view.statusItemTitle, "岚舟 · 已暂停");
    EXPECT_TRUE(view.controls.ready);
    EXPECT_FALSE(view.controls.unattendedEnabled);
    EXPECT_EQ(view.controls.toggleTitle, "启动服务");
}

TEST_F(HostLifecycle, LaunchStartsTheServiceOnlyWithPasswordAndStoredSwitch) {
    struct Case {
        bool password;
        bool storedOn;
        bool wanted;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "password " << c.password << " stored " << c.storedOn);
        // A platform of its own for each case, so that no stored value or write count carries
        // over; the fixture's own host is not launched here.
        FakeHostPlatform world;
        world.prefs.values[PrefKey::service] = c.storedOn;
        world.secrets.item = c.password ? R"({"key":")" + kKey + R"(","salt":")" + kSalt + R"(","verifier":")" +
                                              kVerifier + R"("})"
                                        : R"({"key":")" + kKey + R"("})";
        auto caseHost = world.makeHost();
        // Unlike the fixture's launch(), this does not run the loop afterwards, so the checks see
        // what the call itself left behind.
        caseHost->applicationDidFinishLaunching();

        EXPECT_EQ(caseHost->service().wanted, c.wanted);
        EXPECT_EQ(caseHost->statusText(), c.wanted ? "正在连接" : "已暂停");
        EXPECT_EQ(world.view.controls.toggleTitle, c.wanted ? "暂停服务" : "启动服务");
        // An existing record is used as it is: a new item would mean a new identity.
        EXPECT_EQ(world.secrets.adds, 0);
        EXPECT_EQ(world.view.passwordStateText, c.password ? "连接密码已设置 · 可随时更改" : "尚未设置连接密码");
    }
}

TEST_F(HostLifecycle, KeychainFailureAtLaunchLeavesEverythingOffAndUntouched) {
    prefs.values[PrefKey::service] = true;
    secrets.readFailure = SecretStoreFailure{2, std::string("Cannot get secret of a locked object")};
    launch();

    EXPECT_FALSE(host->service().credentials);
    EXPECT_EQ(host->statusText(), "钥匙串错误");
    EXPECT_EQ(view.stateText,
              "无法访问系统钥匙串（2：Cannot get secret of a locked object）。设备身份未重建。"
              "请解锁登录钥匙串，并检查此应用的钥匙串访问权限后重新打开。");
    EXPECT_EQ(view.statusItemTitle, "岚舟 · 钥匙串错误");
    EXPECT_EQ(view.idText, "设备 ID · 尚未读取");
    EXPECT_EQ(view.passwordStateText, "尚未设置连接密码");
    EXPECT_FALSE(view.controls.ready);
    EXPECT_FALSE(host->service().wanted);
    // A store that cannot be read may still hold the identity, so nothing may be written to it.
    // The sum is 0 only when both counts are.
    EXPECT_EQ(secrets.adds + secrets.updates, 0);

    host->toggleService();
    EXPECT_FALSE(host->service().wanted);
    EXPECT_EQ(view.stateText, "请先设置连接密码，再启动服务。");
    // Emptied first, so that a value found afterwards could only come from copyID().
    view.clipboard.reset();
    host->copyID();
    EXPECT_FALSE(view.clipboard);
}

TEST_F(HostLifecycle, ToggleServiceStoresTheSwitchAndReportsEachWay) {
    storeRecord(true);
    launch();
    const auto epoch = host->service().generation;

    host->toggleService();
    EXPECT_TRUE(host->service().wanted);
    EXPECT_TRUE(prefs.values[PrefKey::service]);
    EXPECT_EQ(host->relay().retryIndex, 0);
    EXPECT_EQ(host->statusText(), "正在连接");
    EXPECT_EQ(view.stateText, "正在连接中转服务器，尚未共享屏幕。");
    EXPECT_EQ(view.controls.toggleTitle, "暂停服务");

    host->toggleService();
    EXPECT_FALSE(host->service().wanted);
    EXPECT_FALSE(prefs.values[PrefKey::service]);
    // One start and one pause together raise the generation by at least two: from 5 it must reach
    // 7 or more.
    EXPECT_GT(host->service().generation, epoch + 1);
    EXPECT_EQ(host->statusText(), "已暂停");
    EXPECT_EQ(view.stateText, "本机已暂停服务，所有连接已结束。");
    EXPECT_EQ(view.statusItemTitle, "岚舟 · 已暂停");
    EXPECT_EQ(view.menuStateTitle, "已暂停");
    EXPECT_EQ(view.controls.toggleTitle, "启动服务");
}

TEST_F(HostLifecycle, ToggleWithoutPasswordShowsTheHintAndChangesNothing) {
    storeRecord(false);
    launch();
    // Taken after launch, so that only writes made by the toggle are measured.
    const int writes = prefs.writes;
    host->toggleService();
    EXPECT_FALSE(host->service().wanted);
    EXPECT_EQ(prefs.writes, writes);
    EXPECT_EQ(host->statusText(), "已暂停");
    EXPECT_EQ(view.stateText, "请先设置连接密码，再启动服务。");
}

TEST_F(HostLifecycle, TerminationStopsTheServiceWithoutStoringTheSwitch) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    ASSERT_TRUE(host->service().wanted);
    const auto epoch = host->service().generation;

    // quit() is checked only for its request to the platform; the test then plays the platform and
    // calls applicationWillTerminate() itself.
    host->quit();
    EXPECT_EQ(view.terminateRequests, 1);
    host->applicationWillTerminate();
    EXPECT_TRUE(host->service().quitting);
    EXPECT_FALSE(host->service().wanted);
    // Unlike a pause by the owner, quitting leaves the stored switch on, so the next launch starts
    // the service again.
    EXPECT_TRUE(prefs.values[PrefKey::service]);
    EXPECT_EQ(host->service().generation, epoch + 1);
    EXPECT_TRUE(host->input().heldKeys.empty());
    EXPECT_TRUE(host->input().heldMouse.empty());
    EXPECT_FALSE(host->applicationShouldTerminateAfterLastWindowClosed());

    // Nothing restarts the service once the program is quitting.
    host->connect();
    EXPECT_EQ(host->service().generation, epoch + 1);
}

TEST_F(HostLifecycle, CopyIDPutsTheBareDeviceIDOnTheClipboard) {
    storeRecord(false);
    launch();
    host->copyID();
    ASSERT_TRUE(view.clipboard);
    EXPECT_EQ(*view.clipboard, SecurityTools::deviceID(kKey));
    EXPECT_TRUE(std::regex_match(*view.clipboard, std::regex("[1-9][0-9]{9}")));
}

TEST_F(HostLifecycle, ReopenShowsTheWindowAgain) {
    launch();
    // launch() has already shown the window, so the check counts from here.
    const int shows = view.windowShows;
    EXPECT_TRUE(host->applicationShouldHandleReopen());
    EXPECT_EQ(view.windowShows, shows + 1);
}

}  // namespace
}  // namespace rh::test
