/*
 * Drives the owner's password dialog and checks what each outcome leaves in the secret store, the
 * status texts and the relay connection. A test stores a record, launches a host over the
 * fixture's fakes, then opens the dialog and answers it through the fake view. An accepted
 * password queues a derivation job, which writes the store itself and hands its result to the main
 * loop. The queues and the loop move only when a test drives them, so a test can stop in between
 * to look at the busy state or to quit mid-save.
 */
#include <gtest/gtest.h>

#include "identity/security_tools.h"
#include "tests/unit/host/host_fixture.h"

namespace rh::test {
namespace {

// Here n counts copies, not bytes: repeat("岚", 129) is 129 characters but 387 bytes of UTF-8. Zero
// or a negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class PasswordSetup : public HostFixture {
protected:
    // Runs the derivation job and hands its result to the main loop.
    void finishJob() {
        // The order matters: the loop has no result to take until the job has run, so swapping
        // these lines would leave the host busy.
        queues.drainAll();
        loop.runPending();
    }
    void setPassword(const std::string& password) {
        host->changePassword();
        // A fatal assertion leaves just this helper; the calling test carries on after it.
        ASSERT_TRUE(view.passwordCompletion);
        view.enterPassword(true, password);
    }
    // Parses the store as it is at the moment of the call, so call it after finishJob to see a
    // saved record. An item must be stored, since it is dereferenced unchecked.
    nlohmann::json storedRecord() const { return nlohmann::json::parse(*secrets.item); }
};

TEST_F(PasswordSetup, TheDialogNamesSetOrChange) {
    storeRecord(false);
    launch();
    host->changePassword();
    ASSERT_EQ(view.passwordDialogs.size(), 1u);
    EXPECT_EQ(view.passwordDialogs[0].message, T(Text::setPasswordTitle));
    EXPECT_EQ(view.passwordDialogs[0].informative,
              T(Text::passwordExplanation));
    view.enterPassword(false, "");

    // The first host launched over the record without a password; a second host has to launch to
    // pick up this one. Both share the view, so its dialogs pile up and the newest is at the back.
    HostFixture::storeRecord(true);
    auto other = makeHost();
    other->launch();
    other->changePassword();
    EXPECT_EQ(view.passwordDialogs.back().message, T(Text::changePasswordTitle));
}

TEST_F(PasswordSetup, EntriesBreakingTheRuleChangeNothing) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    struct Case {
        std::string password;
        bool confirmed;
    };
    // Nine and 129 characters lie just outside the lengths saved elsewhere in these tests, ten and
    // 128. Twelve would do, so that case fails on its confirmation alone.
    for (const Case& c : {Case{repeat("a", 9), true}, Case{repeat("岚", 129), true}, Case{repeat("a", 12), false},
                          Case{"", true}}) {
        host->changePassword();
        view.enterPassword(true, c.password, c.confirmed);
        EXPECT_EQ(title(), T(Text::titleConnecting));
        EXPECT_EQ(detail(), T(Text::passwordRefused));
        EXPECT_FALSE(task().closeCode) << "the connection goes on";
        EXPECT_TRUE(view.controls.ready);
        // An empty queue shows that the entry was refused before any derivation was started.
        EXPECT_TRUE(queues.queues.empty());
    }
    // Cancelling changes nothing at all.
    host->changePassword();
    view.enterPassword(false, repeat("a", 12));
    EXPECT_FALSE(task().closeCode);
    EXPECT_TRUE(queues.queues.empty());
}

// finishJob is never called here, so the checks below describe the time between accepting the
// password and having its result.
TEST_F(PasswordSetup, SavingKeepsTheKeyAndReconnectsARunningService) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    sockets.last().failReceive();  // the service is mid-way through its reconnect schedule
    loop.runPending();
    ASSERT_EQ(title(), T(Text::titleReconnecting));
    const std::string password = repeat("岚", 10);  // ten scalars, thirty bytes

    setPassword(password);
    EXPECT_EQ(title(), T(Text::titleSavingPassword));
    EXPECT_EQ(detail(), T(Text::savingPassword));
    EXPECT_FALSE(view.controls.ready) << "busy";
    // Sixty seconds is far beyond the longest reconnect delay of fifteen, so a retry still
    // scheduled would have opened a second socket.
    loop.advance(60);
    EXPECT_EQ(sockets.tasks.size(), 1u) << "the reconnect was called off";

    host->changePassword();  // while the derivation runs
    EXPECT_EQ(view.passwordDialogs.size(), 1u);
    host->toggleService();  // pausing is still possible, starting is not
    host->toggleService();
    EXPECT_FALSE(serviceOn());
    host->toggleService();
    EXPECT_FALSE(serviceOn());
    EXPECT_EQ(detail(), T(Text::setPasswordFirst));
}

TEST_F(PasswordSetup, ASuccessfulSaveInstallsTheNewRecord) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    sockets.last().failReceive();
    loop.runPending();
    const std::string deviceId = view.idText;
    // Thirteen characters, with a double space, Chinese and an emoji. The verifier below is
    // derived from this exact string, so trimming or collapsing spaces on the way would show.
    const std::string password = "ab  cd 岚舟😀xyz";

    setPassword(password);
    finishJob();
    const auto record = storedRecord();
    EXPECT_EQ(record["key"], kKey);
    EXPECT_NE(record["salt"], kSalt);
    const auto salt = SecurityTools::bytes(record["salt"].get<std::string>(), 16);
    ASSERT_TRUE(salt);
    EXPECT_EQ(record["verifier"], SecurityTools::hex(SecurityTools::verifier(password, *salt)));
    // The item already existed, so saving has to update it instead of adding another.
    EXPECT_EQ(secrets.adds, 0);

    EXPECT_EQ(view.idText, deviceId);
    EXPECT_EQ(view.passwordStateText, T(Text::passwordSet));
    // The service was wanted: it reconnects at once with the schedule restarted.
    EXPECT_TRUE(serviceOn());
    ASSERT_EQ(sockets.tasks.size(), 2u);
    EXPECT_EQ(title(), T(Text::titleConnecting)) << "not reconnecting: the schedule starts over";
    EXPECT_TRUE(view.controls.ready);
    // The new record is the one in use: the challenge carries its salt.
    completeSends();
    deliver(ready());
    deliver({{"type", "offer"}, {"offer", std::string(32, '1')}, {"nonce", std::string(64, '2')}});
    completeSends();
    EXPECT_EQ(task().sentJSON().back()["salt"], record["salt"]);
}

TEST_F(PasswordSetup, ASaveWhileStoppedLeavesTheServiceStopped) {
    storeRecord(false);
    launch();
    // The longest length saved in these tests, one character below the refused 129.
    setPassword(repeat("x", 128));
    finishJob();
    EXPECT_FALSE(serviceOn());
    EXPECT_EQ(title(), T(Text::titlePaused));
    EXPECT_EQ(detail(), T(Text::passwordSaved));
    EXPECT_TRUE(view.controls.unattendedEnabled);
    EXPECT_TRUE(sockets.tasks.empty());
}

TEST_F(PasswordSetup, AFailedUpdateKeepsTheOldPasswordAndSwitchesTheServiceOff) {
    storeRecord(true);
    prefs.values[PrefKey::service] = true;
    launch();
    const auto before = *secrets.item;
    // The job does the writing, so the failure must be in place before finishJob. It carries a
    // code but no message, hence the unknown-error text in the detail below.
    secrets.updateFailure = SecretStoreFailure{2, std::nullopt};

    setPassword(repeat("a", 10));
    finishJob();
    EXPECT_EQ(*secrets.item, before);
    EXPECT_EQ(view.passwordStateText, T(Text::passwordSet)) << "the old password stays";
    EXPECT_FALSE(serviceOn());
    // The stored switch is cleared too, so the next launch stays paused even though the old
    // password still works.
    EXPECT_FALSE(prefs.values[PrefKey::service]);
    EXPECT_EQ(title(), T(Text::titlePasswordUnchanged));
    EXPECT_EQ(detail(), format(Text::keyringUnreachable, {"2", text(Text::keyringUnknownError)}));
    EXPECT_EQ(sockets.tasks.size(), 1u) << "no reconnect";
    EXPECT_EQ(desktops.alive, 0) << "the service stopped";
}

TEST_F(PasswordSetup, AResultArrivingWhileQuittingIsIgnored) {
    storeRecord(false);
    launch();
    setPassword(repeat("a", 10));
    host->terminate();
    // Taken after terminate, so the comparison below covers nothing but the late result.
    const auto shown = view.stateText;
    finishJob();
    EXPECT_FALSE(view.controls.ready) << "still busy: the result was not taken";
    EXPECT_EQ(view.passwordStateText, T(Text::passwordNotSet));
    EXPECT_EQ(view.stateText, shown);
    EXPECT_TRUE(nlohmann::json::parse(*secrets.item).contains("salt")) << "the job's own write stays";
}

}  // namespace
}  // namespace rh::test
