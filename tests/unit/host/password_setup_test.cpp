#include <gtest/gtest.h>

#include "identity/security_tools.h"
#include "tests/unit/host/host_fixture.h"

namespace rh::test {
namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class PasswordSetup : public HostFixture {
protected:
    // Runs the derivation job and hands its result to the main loop.
    void finishJob() {
        queues.drainAll();
        loop.runPending();
    }
    void setPassword(const std::string& password) {
        host->changePassword();
        ASSERT_TRUE(view.passwordCompletion);
        view.enterPassword(true, password);
    }
    nlohmann::json storedRecord() const { return nlohmann::json::parse(*secrets.item); }
};

TEST_F(PasswordSetup, TheSheetNamesSetOrChange) {
    storeRecord(false);
    launch();
    host->changePassword();
    ASSERT_EQ(view.passwordSheets.size(), 1u);
    EXPECT_EQ(view.passwordSheets[0].message, "设置连接密码");
    EXPECT_EQ(view.passwordSheets[0].informative,
              "请输入 10–128 个字符，并再次确认。密码只在本机派生后存入系统钥匙串。更改密码会结束当前连接。");
    view.enterPassword(false, "");

    HostFixture::storeRecord(true);
    auto other = makeHost();
    other->applicationDidFinishLaunching();
    other->changePassword();
    EXPECT_EQ(view.passwordSheets.back().message, "更改连接密码");
}

TEST_F(PasswordSetup, EntriesBreakingTheRuleChangeNothing) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    const auto epoch = host->service().generation;
    struct Case {
        std::string password;
        bool confirmed;
    };
    for (const Case& c : {Case{repeat("a", 9), true}, Case{repeat("岚", 129), true}, Case{repeat("a", 12), false},
                          Case{"", true}}) {
        host->changePassword();
        view.enterPassword(true, c.password, c.confirmed);
        EXPECT_EQ(host->statusText(), "正在连接");
        EXPECT_EQ(view.stateText, "密码必须为 10–128 个字符，且两次输入完全一致。原有密码未更改。");
        EXPECT_EQ(host->service().generation, epoch);
        EXPECT_FALSE(host->service().passwordBusy);
        EXPECT_TRUE(queues.queues.empty());
    }
    // Cancelling changes nothing at all.
    host->changePassword();
    view.enterPassword(false, repeat("a", 12));
    EXPECT_EQ(host->service().generation, epoch);
    EXPECT_TRUE(queues.queues.empty());
}

TEST_F(PasswordSetup, SavingKeepsTheKeyAndReconnectsARunningService) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    sockets.last().failReceive();  // the service is mid-way through its reconnect schedule
    loop.runPending();
    ASSERT_EQ(host->relay().retryIndex, 1);
    const std::string deviceId = view.idText;
    const std::string password = repeat("岚", 10);  // ten scalars, thirty bytes

    setPassword(password);
    EXPECT_TRUE(host->service().passwordBusy);
    EXPECT_EQ(host->statusText(), "正在保存密码");
    EXPECT_EQ(view.stateText, "正在本机安全派生密码，请稍候…");
    EXPECT_FALSE(view.controls.ready);
    EXPECT_FALSE(host->relay().socket);

    host->changePassword();  // while the derivation runs
    EXPECT_EQ(view.passwordSheets.size(), 1u);
    host->toggleService();  // pausing is still possible, starting is not
    host->toggleService();
    EXPECT_FALSE(host->service().wanted);
    host->toggleService();
    EXPECT_FALSE(host->service().wanted);
    EXPECT_EQ(view.stateText, "请先设置连接密码，再启动服务。");
}

TEST_F(PasswordSetup, ASuccessfulSaveInstallsTheNewRecord) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    sockets.last().failReceive();
    loop.runPending();
    const std::string deviceId = view.idText;
    const std::string password = "ab  cd 岚舟😀xyz";

    setPassword(password);
    finishJob();
    const auto record = storedRecord();
    EXPECT_EQ(record["key"], kKey);
    EXPECT_NE(record["salt"], kSalt);
    const auto salt = SecurityTools::bytes(record["salt"].get<std::string>(), 16);
    ASSERT_TRUE(salt);
    EXPECT_EQ(record["verifier"], SecurityTools::hex(SecurityTools::verifier(password, *salt)));
    EXPECT_EQ(secrets.adds, 0);
    EXPECT_EQ(*host->service().credentials, *Credentials::fromJSON(*secrets.item));

    EXPECT_FALSE(host->service().passwordBusy);
    EXPECT_EQ(view.idText, deviceId);
    EXPECT_EQ(view.passwordStateText, "连接密码已设置 · 可随时更改");
    // The service was wanted: it reconnects at once with the schedule restarted.
    EXPECT_TRUE(host->service().wanted);
    EXPECT_EQ(host->relay().retryIndex, 0);
    EXPECT_EQ(host->statusText(), "正在连接");
    EXPECT_TRUE(view.controls.ready);
}

TEST_F(PasswordSetup, ASaveWhileStoppedLeavesTheServiceStopped) {
    storeRecord(false);
    launch();
    setPassword(repeat("x", 128));
    finishJob();
    EXPECT_FALSE(host->service().wanted);
    EXPECT_EQ(host->statusText(), "已暂停");
    EXPECT_EQ(view.stateText, "连接密码已安全保存。设备 ID 不变，旧密码已失效。");
    EXPECT_TRUE(view.controls.unattendedEnabled);
    EXPECT_TRUE(sockets.tasks.empty());
}

TEST_F(PasswordSetup, AFailedUpdateKeepsTheOldPasswordAndSwitchesTheServiceOff) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    const auto before = *secrets.item;
    secrets.updateFailure = SecretStoreFailure{2, std::nullopt};

    setPassword(repeat("a", 10));
    finishJob();
    EXPECT_EQ(*secrets.item, before);
    EXPECT_EQ(host->service().credentials->salt, kSalt);
    EXPECT_FALSE(host->service().wanted);
    EXPECT_FALSE(prefs.values[PrefKey::service]);
    EXPECT_EQ(host->statusText(), "密码未更改");
    EXPECT_EQ(view.stateText,
              "无法访问系统钥匙串（2：未知错误）。设备身份未重建。请解锁登录钥匙串，并检查此应用的钥匙串访问权限后重新打开。");
    EXPECT_EQ(sockets.tasks.size(), 1u) << "no reconnect";
}

TEST_F(PasswordSetup, AResultArrivingWhileQuittingIsIgnored) {
    storeRecord(false);
    launch();
    setPassword(repeat("a", 10));
    host->applicationWillTerminate();
    finishJob();
    EXPECT_TRUE(host->service().passwordBusy);
    EXPECT_FALSE(host->service().credentials->passwordSet());
    EXPECT_TRUE(nlohmann::json::parse(*secrets.item).contains("salt")) << "the job's own write stays";
}

}  // namespace
}  // namespace rh::test
