#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>

#include "platform/host_view.h"

class QAction;
class QDialog;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;

namespace rh {

// The page behind the window's controls: a light background with a dark band along the top.
class HostSurface : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Hiding the window is all that closing it does.
    void closeEvent(QCloseEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The host window and tray entry on Qt Widgets: shows what the host tells it and forwards the
// owner's actions. It holds no service logic.
class QtHostView final : public QObject, public HostView {
    Q_OBJECT
public:
    // `logsStatus`: each new status line also goes to standard error.
    explicit QtHostView(bool logsStatus = false);
    ~QtHostView() override;

    void makeWindow(HostActions& actions) override;
    void makeTrayIcon() override;

    void setStateText(const std::string& detail) override;
    void setIdText(const std::string& text) override;
    void setPasswordStateText(const std::string& text) override;
    void setTrayIconTitle(const std::string& text) override;
    void setMenuStateTitle(const std::string& title) override;
    void setCheckbox(Checkbox which, bool on) override;
    void setControls(const Controls& controls) override;
    void setRelayText(const std::string& relay, const std::string& controllerPage) override;
    void showWindow() override;
    int presentAlert(const Alert& alert, AlertCompletion completion) override;
    void dismissAlert(int id) override;
    void showPasswordDialog(const PasswordDialog& dialog, PasswordCompletion completion) override;
    void copyToClipboard(const std::string& text) override;
    void requestTerminate() override;

    // The window's content, for off-screen rendering and tests.
    QWidget* surface() const { return surface_.get(); }
    // The open password dialog, if any (tests fill it in).
    QDialog* passwordDialog() const { return passwordDialog_; }

private:
    QCheckBox* checkbox(Checkbox which) const;
    // The footer: the controller page, the version and the relay, and the hint for a desktop
    // without a tray; it grows downwards into the margin to hold its lines.
    void refreshFooter();

    HostActions* actions_ = nullptr;
    std::unique_ptr<HostSurface> surface_;
    QLabel* state_ = nullptr;
    QLabel* idLabel_ = nullptr;
    QLabel* passwordState_ = nullptr;
    QCheckBox* unattended_ = nullptr;
    QCheckBox* control_ = nullptr;
    QCheckBox* startup_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* passwordButton_ = nullptr;
    QLabel* footer_ = nullptr;
    std::string relay_;
    std::string controllerPage_;
    bool noTray_ = false;
    bool logsStatus_ = false;
    std::string loggedState_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QAction* menuState_ = nullptr;
    QAction* menuToggle_ = nullptr;
    int nextAlert_ = 1;
    std::map<int, QPointer<QMessageBox>> alerts_;
    QPointer<QDialog> passwordDialog_;
};

}  // namespace rh
