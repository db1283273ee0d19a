#pragma once

#include <functional>
#include <string>

#include "platform/secret_text.h"
#include <vector>

namespace rh {

// The owner's actions, forwarded by the window and the tray menu to the host.
class HostActions {
public:
    virtual ~HostActions() = default;
    virtual void toggleService() = 0;
    virtual void changePassword() = 0;
    virtual void endViewer() = 0;
    virtual void quit() = 0;
    virtual void copyID() = 0;
    virtual void showWindow() = 0;
    // A checkbox was clicked; `on` is its state right after the click.
    virtual void unattendedChanged(bool on) = 0;
    virtual void controlChanged(bool on) = 0;
    virtual void startupChanged(bool on) = 0;
};

// The window, the tray entry and the application object as the host sees them: a thin view that
// shows what it is told and forwards the owner's actions. Main thread only.
class HostView {
public:
    enum class Checkbox { unattended, control, startup };

    // What refreshButtons decides for the controls that depend on the service state.
    struct Controls {
        std::string toggleTitle;    // start button and tray toggle item
        bool ready = false;         // start button, tray toggle, password button, control checkbox
        bool unattendedEnabled = false;
    };

    // An alert shown modally on the host window. Buttons in order; the first is the default.
    struct Alert {
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
    };
    // The index of the button that ended the alert, or -1 when it was withdrawn or ended otherwise.
    using AlertCompletion = std::function<void(int response)>;

    // The password dialog: two secret entry fields under a message, with "保存密码" (the default)
    // and "取消".
    struct PasswordDialog {
        std::string message;
        std::string informative;
    };
    // What the owner entered. `confirmed` tells whether the second entry is the same text as the
    // first, canonically equivalent spellings counting as the same.
    struct PasswordEntry {
        SecretText password;
        bool confirmed = false;
    };
    // `save` is true only for "保存密码". The fields are cleared before the completion runs,
    // whatever ended the dialog.
    using PasswordCompletion = std::function<void(bool save, PasswordEntry entry)>;

    virtual ~HostView() = default;

    // Builds the window once; `actions` receives the owner's actions.
    virtual void makeWindow(HostActions& actions) = 0;
    // Builds the application's menu actions and the tray entry with its menu, after the window.
    virtual void makeTrayIcon() = 0;

    virtual void setStateText(const std::string& detail) = 0;
    virtual void setIdText(const std::string& text) = 0;
    virtual void setPasswordStateText(const std::string& text) = 0;
    virtual void setTrayIconTitle(const std::string& text) = 0;
    virtual void setMenuStateTitle(const std::string& title) = 0;
    virtual void setCheckbox(Checkbox which, bool on) = 0;
    virtual void setControls(const Controls& controls) = 0;
    // The relay the service uses and the controller page that reaches this machine through it.
    virtual void setRelayText(const std::string& relay, const std::string& controllerPage) = 0;

    // Centres the window, raises it and activates the application.
    virtual void showWindow() = 0;

    // Presents an alert on the window; the completion runs once, on the main thread.
    // Answers an identifier for dismissAlert.
    virtual int presentAlert(const Alert& alert, AlertCompletion completion) = 0;
    // Ends a presented alert with response -1; unknown identifiers are ignored.
    virtual void dismissAlert(int id) = 0;

    // Presents the password dialog on the window with the first field focused.
    virtual void showPasswordDialog(const PasswordDialog& dialog, PasswordCompletion completion) = 0;

    virtual void copyToClipboard(const std::string& text) = 0;
    // Asks the application to terminate through its orderly path.
    virtual void requestTerminate() = 0;
};

}  // namespace rh
