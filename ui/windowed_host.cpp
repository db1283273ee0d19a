#include "ui/windowed_host.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "host/host_controller.h"
#include "platform/linux/background_state_file.h"
#include "platform/linux/net/beast_websocket.h"
#include "platform/linux/codec/jpeg.h"
#include "platform/linux/linux_computer_name.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/linux_state_file.h"
#include "platform/linux/linux_system_files.h"
#include "platform/linux/keyring/secret_service_store.h"
#include "platform/linux/serial_queue.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/x11/x_display.h"
#include "platform/linux/codec/x264_session.h"
#include "platform/qt/qt_main_loop.h"
#include "platform/qt/qt_preferences.h"
#include "texts/owner_texts.h"
#include "ui/host_window.h"
#include "ui/single_instance.h"
#include "video/screen_capture.h"

// Last: Xlib's macros collide with names in the headers above.
#include <X11/Xlib.h>

namespace rh {
namespace {

// Termination requests from the session or a service manager, read through a signalfd so that
// they take the same orderly path as the quit actions. Blocked before any thread starts.
class TerminationSignals {
public:
    TerminationSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    ~TerminationSignals() {
        notifier_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    void quitOnSignal(QCoreApplication& app) {
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd_ < 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, &app, [this, &app] {
            signalfd_siginfo info{};
            while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            app.quit();
        });
    }

private:
    sigset_t set_{};
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The window needs a display Qt can show it on: an X display (Xwayland in a Wayland session), or
// whatever Qt platform other than X11 QT_QPA_PLATFORM names; without one Qt would abort with a
// screenful about platform plugins. Nothing when the window can be shown.
std::optional<std::string> displayMissing() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM");
        platform != nullptr && *platform != '\0' && std::string(platform) != "xcb") {
        return std::nullopt;
    }
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::string("no X display (DISPLAY is not set)");
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return "cannot open X display \"" + std::string(name) + "\"";
    XCloseDisplay(display);
    return std::nullopt;
}

// Qt's own connection to the X server reports its loss as a warning and then calls exit() on the
// main thread while the capture and input threads still run; it takes the program's one way out
// instead. Every other message goes to standard error, as Qt's own handler would print it.
void watchQtsConnection(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QStringLiteral("The X11 connection broke"))) {
        const char* display = std::getenv("DISPLAY");
        quitBecauseTheXServerWentAway(display ? display : "");
    }
    std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
}

int renderPreview(QtHostView& view, HostController& host, const std::string& path) {
    view.makeWindow(host);
    view.setIdText(std::string(text(Text::deviceIdPreview)));
    view.setStateText(std::string(text(Text::previewState)));
    QWidget* surface = view.surface();
    surface->ensurePolished();
    surface->adjustSize();
    const QImage image = surface->grab().toImage();
    if (image.isNull()) return 1;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) return 1;
    QFile file(QDir::current().absoluteFilePath(QString::fromStdString(path)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(png) != png.size() || !file.flush()) {
        std::cerr << "Preview failed: " << file.errorString().toStdString() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int runWindowedHost(int argc, char** argv, const CommandLine& commandLine) {
    const bool preview = commandLine.mode == CommandLine::Mode::preview;
    // The preview never shows anything on screen and needs no display; its output is for scripts,
    // so Qt's own notices stay out of it.
    if (preview) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtCriticalMsg || type == QtFatalMsg) std::cerr << message.toStdString() << '\n';
        });
    }
    TerminationSignals termination;
    // Capture and input each talk to the X server on a connection of their own, from different
    // threads; Xlib's shared state must be locked for that. XInitThreads comes before any other
    // Xlib call.
    if (!preview) {
        XInitThreads();
        if (auto missing = displayMissing()) {
            std::cerr << "Cannot start the windowed host: " << *missing << ". See remote-host --help.\n";
            return 1;
        }
    }

    // The command line is ours alone: Qt sees only the program name, so that an argument such as
    // a preview path that starts with "-" is never taken for one of Qt's options.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // After Qt's platform plugin has set its own handlers up.
    if (!preview) {
        quitWhenTheXServerGoesAway();
        qInstallMessageHandler(watchQtsConnection);
    }

    QtMainLoop loop;
    QtPreferences prefs;
    SecretServiceStore secrets;
    LinuxPermissions permissions = LinuxPermissions::forCurrentUser();
    LinuxComputerName computerName;
    QtHostView view(!preview);
    TurboJpegEncoder jpeg;
    X264SessionFactory sessions;
    // After everything its tasks use, so that it goes first: a capture may still be starting on one
    // of its threads when the program quits, and its destruction waits for that task to end.
    SerialQueueFactory queues;
    ScreenCapturePipelines pipelines(loop, queues, jpeg, sessions);
    LinuxDesktopFactory desktops(loop, prefs);
    // Declared last among the platform pieces so it goes first: its thread may still post
    // completions to the loop until it is joined.
    BeastWebSocketFactory sockets;
    // The preview leaves nothing behind, not even a replaced state file. The file is written on a
    // thread of its own; it outlives the host, and its end writes the host's last state.
    LinuxStateFile disk = LinuxStateFile::forCurrentUser("authentication.json");
    BackgroundStateFile stored(disk);
    TransientStateFile transient;
    StateFile& state = preview ? static_cast<StateFile&>(transient) : stored;
    LinuxSystemFiles files;
    HostController host(HostPlatform{loop, prefs, secrets, permissions, computerName, view, sockets, desktops,
                                     pipelines, queues, state, files});
    // A test relay on the command line wins over the administrator's relay.conf.
    if (commandLine.relay) host.setRelay(*commandLine.relay);

    if (preview) return renderPreview(view, host, commandLine.path);

    SingleInstance instance;
    if (!instance.claim([&] { host.reopen(); })) return 0;

    termination.quitOnSignal(app);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        host.terminate();
        prefs.sync();
    });
    loop.post([&] { host.launch(); });
    return QApplication::exec();
}

}  // namespace rh
