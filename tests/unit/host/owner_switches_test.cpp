#include <gtest/gtest.h>

#include "tests/unit/host/host_fixture.h"

namespace rh::test {
namespace {

using Checkbox = HostView::Checkbox;
using LoginStatus = Permissions::LoginItemStatus;

using OwnerSwitches = HostFixture;

TEST_F(OwnerSwitches, RestoredAtLaunchFromPreferencesTrustAndLoginItem) {
    struct Case {
        bool storedUnattended, storedControl, trusted;
        LoginStatus loginItem;
        bool unattended, control, storedControlAfter, startup;
    };
    const Case cases[] = {
        {false, false, true, LoginStatus::notRegistered, false, false, false, false},
        {true, true, true, LoginStatus::enabled, true, true, true, true},
        // Trust withdrawn since the last run: the switch comes up off and is stored off.
        {false, true, false, LoginStatus::requiresApproval, false, false, false, false},
        {true, false, false, LoginStatus::notFound, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.storedUnattended << c.storedControl << c.trusted);
        FakeHostPlatform world;
        world.prefs.values[PrefKey::unattended] = c.storedUnattended;
        world.prefs.values[PrefKey::control] = c.storedControl;
        world.permissions.trusted = c.trusted;
        world.permissions.loginItem = c.loginItem;
        auto caseHost = world.makeHost();
        caseHost->applicationDidFinishLaunching();

        EXPECT_EQ(world.view.checkbox(Checkbox::unattended), c.unattended);
        EXPECT_EQ(world.view.checkbox(Checkbox::control), c.control);
        EXPECT_EQ(world.view.checkbox(Checkbox::startup), c.startup);
        EXPECT_EQ(world.prefs.boolValue(PrefKey::control), c.storedControlAfter);
        EXPECT_EQ(caseHost->window().unattended, c.unattended);
        EXPECT_EQ(caseHost->window().control, c.control);
    }
}

TEST_F(OwnerSwitches, UnattendedTurnsOnOnlyAfterTheOwnerConfirms) {
    storeRecord(true);
    launch();

    struct Case {
        int response;
        bool on;
    };
    for (const Case c : {Case{1, true}, Case{0, false}, Case{-1, false}}) {
        host->unattendedChanged(true);
        EXPECT_FALSE(view.checkbox(Checkbox::unattended)) << "off while the owner is asked";
        ASSERT_EQ(view.alerts.size(), 1u);
        EXPECT_EQ(view.alerts.back().alert.message, "启用无人值守连接？");
        EXPECT_EQ(view.alerts.back().alert.buttons, (std::vector<std::string>{"取消", "我确认启用"}));
        view.answerLast(c.response);
        EXPECT_EQ(view.checkbox(Checkbox::unattended), c.on);
        EXPECT_EQ(prefs.boolValue(PrefKey::unattended), c.on);
    }

    host->unattendedChanged(true);
    view.answerLast(1);
    host->unattendedChanged(false);
    EXPECT_FALSE(view.checkbox(Checkbox::unattended));
    EXPECT_FALSE(prefs.boolValue(PrefKey::unattended));
}

TEST_F(OwnerSwitches, QuittingWithAConfirmationOpenChangesNothing) {
    storeRecord(true);
    launch();
    host->unattendedChanged(true);
    host->startupChanged(true);
    const int writes = prefs.writes;
    host->applicationWillTerminate();
    view.answer(view.alerts.front().id, 1);
    view.answerLast(1);
    EXPECT_FALSE(view.checkbox(Checkbox::unattended));
    EXPECT_FALSE(view.checkbox(Checkbox::startup));
    EXPECT_EQ(prefs.writes, writes);
    EXPECT_EQ(permissions.registrations, 0);
}

TEST_F(OwnerSwitches, ControlNeedsAccessibilityTrust) {
    storeRecord(true);
    launch();

    host->controlChanged(true);
    EXPECT_TRUE(view.checkbox(Checkbox::control));
    EXPECT_TRUE(prefs.boolValue(PrefKey::control));
    EXPECT_EQ(permissions.trustPrompts, 0);

    permissions.trusted = false;
    host->controlChanged(true);
    EXPECT_EQ(permissions.trustPrompts, 1);
    EXPECT_FALSE(view.checkbox(Checkbox::control));
    EXPECT_FALSE(prefs.boolValue(PrefKey::control));
    EXPECT_EQ(host->statusText(), "已暂停");
    EXPECT_EQ(view.stateText,
              "请在系统设置 → 隐私与安全性 → 辅助功能中允许此助手，再勾选键鼠控制。当前仅可查看画面。");
}

TEST_F(OwnerSwitches, StartAtLogin) {
    storeRecord(false);

    struct Case {
        const char* name;
        bool installed;
        int response;
        std::optional<std::string> registerError;
        LoginStatus after;
        bool on;
        std::string detail;  // empty: unchanged
    };
    const Case cases[] = {
        {"not installed", false, 1, std::nullopt, LoginStatus::enabled, false,
         "请先将此应用放入“应用程序”文件夹，再启用登录启动。"},
        {"confirmed", true, 1, std::nullopt, LoginStatus::enabled, true, ""},
        {"cancelled", true, 0, std::nullopt, LoginStatus::enabled, false, ""},
        {"needs approval", true, 1, std::nullopt, LoginStatus::requiresApproval, false,
         "登录启动等待系统批准。请在系统设置 → 通用 → 登录项中允许此助手。"},
        {"refused", true, 1, std::string("disk full"), LoginStatus::enabled, false, "无法启用登录启动：disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        permissions.loginItem = LoginStatus::notRegistered;
        permissions.installed = c.installed;
        permissions.registerError = c.registerError;
        permissions.statusAfterRegister = c.after;
        host->setState("已暂停", "before");
        host->startupChanged(true);
        EXPECT_FALSE(view.checkbox(Checkbox::startup));
        if (c.installed) {
            ASSERT_FALSE(view.alerts.empty());
            EXPECT_EQ(view.alerts.back().alert.message, "登录时启动远程助手？");
            view.answerLast(c.response);
        } else {
            EXPECT_TRUE(view.alerts.empty());
        }
        EXPECT_EQ(view.checkbox(Checkbox::startup), c.on);
        EXPECT_EQ(view.stateText, c.detail.empty() ? "before" : c.detail);
        EXPECT_EQ(host->statusText(), "已暂停");
    }
}

TEST_F(OwnerSwitches, TurningStartAtLoginOffShowsTheActualStateOnFailure) {
    launch();
    permissions.loginItem = LoginStatus::enabled;
    permissions.unregisterError = "permission denied";
    host->startupChanged(false);
    EXPECT_TRUE(view.checkbox(Checkbox::startup));
    EXPECT_EQ(view.stateText, "无法关闭登录启动：permission denied");

    permissions.unregisterError.reset();
    host->startupChanged(false);
    EXPECT_FALSE(view.checkbox(Checkbox::startup));
    EXPECT_EQ(permissions.loginItem, LoginStatus::notRegistered);
}

}  // namespace
}  // namespace rh::test
