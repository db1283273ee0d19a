#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <regex>

#include "host/host_controller.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/fake_state_file.h"
#include "platform/linux/linux_computer_name.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/keyring/secret_service_store.h"
#include "platform/qt/qt_main_loop.h"
#include "platform/qt/qt_preferences.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_event_poster.h"
#include "tests/support/fake_host_platform.h"
#include "tests/support/fake_task_queue.h"
#include "tests/support/fake_websocket.h"
#include "tests/support/keyring.h"
#include "tests/support/processes.h"
#include "ui/host_window.h"
#include "tests/support/owner_text.h"

// Xlib last: its macros collide with names in the headers above.
#include <X11/Xlib.h>

namespace rh::test {
namespace {

// The search goes through the whole widget tree below the surface, so a label nested in a layout
// or panel is found too.
std::vector<std::string> labelTexts(QWidget* surface) {
    std::vector<std::string> texts;
    for (auto* label : surface->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    return texts;
}

// The match is on the full label text: a label that merely includes the wanted words does not
// count.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The real window, preferences and secret store under X11, with the network left out.
TEST(WindowedHost, ShowsItsNewIdentityAndStaysPausedUnderX11) {
    XvfbServer x;
    PrivateKeyring keyring;
    TempDir home;
    ScopedEnv display("DISPLAY", x.display());
    ScopedEnv platform("QT_QPA_PLATFORM", std::string("xcb"));
    int argc = 1;
    // A writable array, because argv needs char* and a string literal is const.
    char name[] = "windowed_test";
    char* argv[] = {name, nullptr};
    // QApplication keeps references to argc and argv, so both are declared before it and outlive
    // it.
    QApplication app(argc, argv);

    QtMainLoop loop;
    QtPreferences prefs((home.path() / "prefs.conf").string());
    // The service switch is on before the launch, so the paused title expected below cannot come
    // from a switch that is off.
    prefs.setBool(PrefKey::service, true);
    SecretServiceStore secrets(keyring.busAddress());
    LinuxPermissions permissions(home.path() / "autostart/entry.desktop", "/work/build/remote-host", {"/usr/bin"});
    LinuxComputerName computerName;
    QtHostView view;
    FakeWebSocketFactory sockets;
    FakeCaptureFactory captures;
    FakeCapturePipelines pipelines(captures);
    FakeEventPoster events;
    FakeDesktopFactory desktops(events);
    ManualTaskQueueFactory queues;
    FakeStateFile state;
    FakeSystemFiles files;
    // HostPlatform is filled by position, so the order of these names matters. They are declared
    // before the host and are therefore destroyed after it.
    HostController host(
        HostPlatform{loop, prefs, secrets, permissions, computerName, view, sockets, desktops, pipelines, queues, state, files});
    host.launch();

    // Stopping here on any other count keeps items()[0] below from reading an empty list.
    ASSERT_EQ(keyring.items().size(), 1u);
    const auto record = Credentials::fromJSON(*keyring.items()[0].secret);
    ASSERT_TRUE(record);
    const auto texts = labelTexts(view.surface());
    // The expected line is computed from the key stored in the keyring, so a window showing
    // another identity than the saved one fails.
    const std::string idLine = format(Text::deviceIdLine, {SecurityTools::deviceID(record->key)});
    EXPECT_TRUE(contains(texts, idLine));
    // Ten digits with no leading zero: 1234567890 passes, while 0123456789 and 123456789 do not.
    EXPECT_TRUE(std::regex_match(idLine, std::regex("设备 ID · [1-9][0-9]{9}")));
    EXPECT_TRUE(contains(texts, T(Text::passwordNotSet)));
    EXPECT_TRUE(contains(texts, T(Text::initialState)));
    EXPECT_TRUE(view.surface()->isVisible());
    EXPECT_EQ(host.status().title, T(Text::titlePaused));
    // Paused also means that no socket was asked for, although the service switch is on.
    EXPECT_TRUE(sockets.tasks.empty());

    // Quitting is not switching off: the saved choice must survive for the next start.
    host.terminate();
    EXPECT_TRUE(prefs.boolValue(PrefKey::service));
}

// What an XEmbed tray (a panel's notification area) shows an application: an owner of the screen's
// tray selection, announced to the root window.
class TrayManager {
public:
    // The owner window is made first, then takes the selection, then is announced, so a client
    // that reacts to the message already finds an owner.
    explicit TrayManager(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        // The suffix 0 is the screen number: each X screen has its own tray selection.
        const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
        // Format 32 makes the payload an array of longs: the time, the selection atom and the
        // owner window.
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(display_, root, False, StructureNotifyMask, &manager);
        // XSync returns after the server has handled the requests, so a host that connects next on
        // its own connection sees the selection as owned.
        XSync(display_, False);
    }
    // Closing the connection destroys its window, and the server then drops the selection's
    // ownership with it.
    ~TrayManager() {
        if (display_) XCloseDisplay(display_);
    }
    // A copy would close the same display a second time.
    TrayManager(const TrayManager&) = delete;
    TrayManager& operator=(const TrayManager&) = delete;

    // False when the display could not be opened, since the constructor then returns before it
    // makes a window.
    bool owns() const { return display_ != nullptr && window_ != 0; }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

// Under X11 the window tells the owner how to get back to it exactly when the desktop has no tray.
TEST(WindowedHost, SaysHowToReopenTheWindowOnlyWithoutATray) {
    XvfbServer x;
    ScopedEnv display("DISPLAY", x.display());
    ScopedEnv platform("QT_QPA_PLATFORM", std::string("xcb"));
    // No session bus, so no StatusNotifier tray either: the X11 tray selection decides.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus"));
    int argc = 1;
    char name[] = "windowed_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    // Each call builds its own view and host, so the tray is looked for anew and the two results
    // do not share a window.
    auto hintShown = [] {
        FakeHostPlatform fakes;
        QtHostView view;
        auto host = fakes.makeHost({.view = &view});
        host->launch();
        auto* footer = view.surface()->findChild<QLabel*>(QStringLiteral("footer"));
        // A missing footer also gives false. The first expectation needs true, so a renamed footer
        // fails there instead of passing as a hidden hint.
        return footer != nullptr && footer->text().contains(QString::fromStdString(T(Text::noTrayHint)));
    };
    EXPECT_TRUE(hintShown());
    TrayManager tray(x.display());
    ASSERT_TRUE(tray.owns());
    EXPECT_FALSE(hintShown());
}

}  // namespace
}  // namespace rh::test
