#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <regex>

#include "host/remote_host.h"
#include "platform/linux/linux_computer_name.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/secret_service_store.h"
#include "platform/qt/qt_main_loop.h"
#include "platform/qt/qt_preferences.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_event_poster.h"
#include "tests/support/fake_task_queue.h"
#include "tests/support/fake_websocket.h"
#include "tests/support/keyring.h"
#include "tests/support/processes.h"
#include "ui/host_window.h"

namespace rh::test {
namespace {

std::vector<std::string> labelTexts(QWidget* surface) {
    std::vector<std::string> texts;
    for (auto* label : surface->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    return texts;
}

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
    char name[] = "windowed_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    QtMainLoop loop;
    QtPreferences prefs((home.path() / "prefs.conf").string());
    prefs.setBool(PrefKey::service, true);
    SecretServiceStore secrets(keyring.busAddress());
    LinuxPermissions permissions(home.path() / "autostart/entry.desktop", "/work/build/remote-host", {"/usr/bin"});
    LinuxComputerName computerName;
    QtHostView view;
    FakeWebSocketFactory sockets;
    FakeCaptureFactory captures;
    FakeEventPoster events;
    ManualTaskQueueFactory queues;
    auto host = std::make_shared<RemoteHost>(
        HostPlatform{loop, prefs, secrets, permissions, computerName, view, sockets, captures, events, queues});
    host->applicationDidFinishLaunching();

    ASSERT_TRUE(host->service().credentials);
    const auto texts = labelTexts(view.surface());
    const std::string idLine = "设备 ID · " + SecurityTools::deviceID(host->service().credentials->key);
    EXPECT_TRUE(contains(texts, idLine));
    EXPECT_TRUE(std::regex_match(idLine, std::regex("设备 ID · [1-9][0-9]{9}")));
    EXPECT_TRUE(contains(texts, "尚未设置连接密码"));
    EXPECT_TRUE(contains(texts, "服务已暂停。设置密码后，由本机启动服务。"));
    EXPECT_TRUE(view.surface()->isVisible());
    EXPECT_FALSE(host->service().wanted);
    EXPECT_TRUE(sockets.tasks.empty());
    EXPECT_EQ(keyring.items().size(), 1u);

    host->applicationWillTerminate();
    EXPECT_TRUE(prefs.boolValue(PrefKey::service));
}

}  // namespace
}  // namespace rh::test
