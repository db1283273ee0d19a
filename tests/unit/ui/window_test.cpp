/*
 * Drives the real Qt window through a HostController and checks what the owner would see and
 * click: enabled states, labels, geometry, dialogs, the footer and the single running instance.
 * Each test stores a credential record in the fake secret store, launches the host, which fills
 * the view, and then finds widgets by their catalogue text. Clicks travel from the widget through
 * the view to the host, and the result is read back from the widgets, the preferences or the
 * host's status. One QApplication serves the whole suite and has to exist before any view is
 * built.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "host/host_controller.h"
#include "host/version.h"
#include "tests/support/fake_host_platform.h"
#include "tests/support/processes.h"
#include "tests/support/virtual_main_loop.h"
#include "ui/host_window.h"
#include "ui/single_instance.h"
#include "tests/support/owner_text.h"

namespace rh::test {
namespace {

QString Q(Text which) { return QString::fromStdString(T(which)); }

// The real window on Qt's offscreen platform, driven through the host.
class WindowTest : public ::testing::Test, protected FakeHostPlatform {
protected:
    static void SetUpTestSuite() {
        // Has to come before the QApplication, which picks its platform plugin while it is
        // constructed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // must outlast this function. The application itself is left alive until the process ends.
        static int argc = 1;
        static char name[] = "window_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }

    void launch(const std::optional<std::string>& record) {
        // The record must be in place before the launch, which reads it. An empty optional stands
        // for a store without a record.
        secrets.item = record;
        host->launch();
    }
    // Returns null when no button carries exactly this text. A button that changes its text, such
    // as start and pause, is found under its current one.
    QPushButton* button(const QString& text) const {
        for (auto* b : qtView.surface()->findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
        return nullptr;
    }
    QCheckBox* checkbox(const QString& prefix) const {
        for (auto* c : qtView.surface()->findChildren<QCheckBox*>()) {
            if (c->text().startsWith(prefix)) return c;
        }
        return nullptr;
    }
    bool hasLabel(const QString& text) const {
        for (auto* l : qtView.surface()->findChildren<QLabel*>()) {
            if (l->text() == text) return true;
        }
        return false;
    }

    // Declared before the host, so it is built first and destroyed last: the host holds a pointer
    // to it for its whole life.
    QtHostView qtView;
    std::unique_ptr<HostController> host = makeHost({.view = &qtView});
};

// Two stages of a record: a key alone, and a key with the salt and verifier that a set password
// adds.
const std::string kKeyOnly = R"({"key":")" + std::string(64, 'a') + R"("})";
const std::string kWithPassword =
    R"({"key":")" + std::string(64, 'a') + R"(","salt":")" + std::string(32, 'b') + R"(","verifier":")" +
    std::string(64, 'c') + R"("})";

TEST_F(WindowTest, EnablingFollowsTheRecordAndTheService) {
    struct Case {
        const char* name;
        std::optional<std::string> record;
        std::optional<SecretStoreFailure> failure;
        bool start;
        bool ready, unattended;
        Text toggle;
    };
    // An unreadable store disables both starting and setting a password. A key alone enables these
    // two and the control switch, but the unattended switch also needs a password. The last row
    // starts the service, so its button is looked up by the pause text.
    const Case cases[] = {
        {"no credentials", std::nullopt, SecretStoreFailure{2, std::string("locked")}, false, false, false, Text::startService},
        {"no password", kKeyOnly, std::nullopt, false, true, false, Text::startService},
        {"password set", kWithPassword, std::nullopt, false, true, true, Text::startService},
        {"wanted", kWithPassword, std::nullopt, true, true, true, Text::pauseService},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSecretStore store;
        store.item = c.record;
        store.readFailure = c.failure;
        QtHostView window;
        // Each case has its own store, window and host. The host comes last, so it is destroyed
        // before the two objects it points to.
        auto caseHost = makeHost({.view = &window, .secrets = &store});
        caseHost->launch();
        if (c.start) caseHost->toggleService();

        auto find = [&](const QString& text) {
            for (auto* b : window.surface()->findChildren<QPushButton*>()) {
                if (b->text() == text) return b;
            }
            return static_cast<QPushButton*>(nullptr);
        };
        auto* start = find(Q(c.toggle));
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->isEnabled(), c.ready);
        EXPECT_EQ(find(Q(Text::setOrChangePassword))->isEnabled(), c.ready);
        EXPECT_TRUE(find(Q(Text::copyId))->isEnabled());
        EXPECT_TRUE(find(Q(Text::endConnection))->isEnabled());
        EXPECT_TRUE(find(Q(Text::quitHelper))->isEnabled());
        for (auto* box : window.surface()->findChildren<QCheckBox*>()) {
            // The first four characters are enough to tell the switches apart. Any other switch
            // must stay enabled, even when the store cannot be read.
            if (box->text().startsWith(Q(Text::unattendedSwitch).left(4))) EXPECT_EQ(box->isEnabled(), c.unattended);
            else if (box->text().startsWith(Q(Text::controlSwitch).left(4))) EXPECT_EQ(box->isEnabled(), c.ready);
            else EXPECT_TRUE(box->isEnabled());
        }
        // Ends the service again before the host of this case is destroyed.
        if (c.start) caseHost->toggleService();
    }
}

TEST_F(WindowTest, ShowsIdentityStatusAndCopiesTheBareID) {
    launch(kWithPassword);
    // Derives the ID from the same key as the record. The label shows it with its caption, while
    // the clipboard must hold the ID alone.
    const QString id = QString::fromStdString(SecurityTools::deviceID(std::string(64, 'a')));
    EXPECT_TRUE(hasLabel(QString::fromStdString(format(Text::deviceIdLine, {id.toStdString()}))));
    EXPECT_TRUE(hasLabel(Q(Text::passwordSet)));
    EXPECT_TRUE(hasLabel(Q(Text::initialState)));
    EXPECT_TRUE(hasLabel(Q(Text::brand)));
    EXPECT_EQ(qtView.surface()->windowTitle(), Q(Text::windowTitle));
    EXPECT_EQ(qtView.surface()->size(), QSize(720, 650));

    button(Q(Text::copyId))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), id);

    host->toggleService();
    EXPECT_TRUE(hasLabel(Q(Text::connectingToRelay)));
}

TEST_F(WindowTest, ElementsSitWhereTheLayoutPutsThem) {
    launch(kKeyOnly);
    // Frames are given from the bottom-left corner; Qt measures from the top left.
    EXPECT_EQ(button(Q(Text::startService))->geometry(), QRect(32, 650 - 174 - 42, 210, 42));
    // The top edge is the window height minus the bottom offset minus the element's height: 650 -
    // 447 - 36 = 167. The right edge is 550 + 137 = 687, the same as that of the switch below, 32
    // + 655.
    EXPECT_EQ(button(Q(Text::copyId))->geometry(), QRect(550, 650 - 447 - 36, 137, 36));
    EXPECT_EQ(checkbox(Q(Text::unattendedSwitch).left(4))->geometry(), QRect(32, 650 - 316 - 30, 655, 30));
}

TEST_F(WindowTest, ClosingOnlyHidesTheWindow) {
    launch(kKeyOnly);
    qtView.showWindow();
    ASSERT_TRUE(qtView.surface()->isVisible());
    qtView.surface()->close();
    EXPECT_FALSE(qtView.surface()->isVisible());
    host->reopen();
    EXPECT_TRUE(qtView.surface()->isVisible());
}

TEST_F(WindowTest, ConfirmationsAreWindowModalAndDefaultToCancel) {
    launch(kWithPassword);
    // The click only asks. The switch must stay off while the question is open, and after
    // cancelling both it and the stored preference are still off.
    checkbox(Q(Text::unattendedSwitch).left(4))->click();
    auto* box = qtView.surface()->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), Q(Text::unattendedQuestion));
    EXPECT_EQ(box->defaultButton()->text(), Q(Text::cancel));
    EXPECT_FALSE(checkbox(Q(Text::unattendedSwitch).left(4))->isChecked());
    box->defaultButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(checkbox(Q(Text::unattendedSwitch).left(4))->isChecked());
    EXPECT_FALSE(prefs.boolValue(PrefKey::unattended));
}

TEST_F(WindowTest, PasswordDialogClearsItsFieldsAndComparesCanonically) {
    launch(kKeyOnly);
    button(Q(Text::setOrChangePassword))->click();
    QDialog* dialog = qtView.passwordDialog();
    ASSERT_NE(dialog, nullptr);
    auto* first = dialog->findChild<QLineEdit*>(QStringLiteral("password"));
    auto* second = dialog->findChild<QLineEdit*>(QStringLiteral("confirmation"));
    EXPECT_EQ(first->echoMode(), QLineEdit::Password);
    EXPECT_EQ(first->placeholderText(), Q(Text::passwordPlaceholder));
    EXPECT_EQ(second->placeholderText(), Q(Text::passwordAgainPlaceholder));
    // "é" precomposed and decomposed are the same text.
    first->setText(QString::fromUtf8("caf\u00e9-caf\u00e9-caf\u00e9"));
    // The first entry has 14 code points and this one 17, with the accents as separate marks.
    // Comparing them code by code would refuse the password.
    second->setText(QString::fromUtf8("cafe\u0301-cafe\u0301-cafe\u0301"));
    dialog->accept();
    EXPECT_TRUE(first->text().isEmpty());
    EXPECT_TRUE(second->text().isEmpty());
    // Reaching the saving state shows that the two entries were taken as equal, since differing
    // ones would have been refused.
    EXPECT_EQ(host->status().title, T(Text::titleSavingPassword)) << "accepted as confirmed";
}

TEST_F(WindowTest, FooterShowsTheVersionAndTheWayBackWithoutATray) {
    launch(kKeyOnly);
    auto* footer = qtView.surface()->findChild<QLabel*>(QStringLiteral("footer"));
    ASSERT_NE(footer, nullptr);
    const QStringList lines = footer->text().split(QLatin1Char('\n'));
    // The footer template has three lines, and the hint about the missing tray adds the fourth.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" · v") + QString::fromLatin1(kVersion))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("中转服务器："))) << lines[1].toStdString();
    // Qt's offscreen platform has no tray, as GNOME without an AppIndicator extension.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(lines[3], Q(Text::noTrayHint));
    // heightForWidth gives the height the text needs once wrapped at this width, so a smaller
    // label would cut it off.
    EXPECT_GE(footer->height(), footer->heightForWidth(footer->width())) << "all four lines fit";
    EXPECT_LE(footer->geometry().bottom(), 650);
}

TEST_F(WindowTest, ASecondLaunchAsksTheFirstToShowItself) {
    TempDir dir;
    const std::string path = (dir.path() / "instance").string();
    int reopened = 0;
    SingleInstance first(path);
    ASSERT_TRUE(first.claim([&] { ++reopened; }));
    SingleInstance second(path);
    EXPECT_FALSE(second.claim([] {}));
    // The request reaches the first instance through the event loop, so events must be processed
    // until the callback has run. 200 rounds of up to 10 ms bound the wait if it does not come.
    for (int i = 0; i < 200 && reopened == 0; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(reopened, 1);
}

}  // namespace
}  // namespace rh::test
