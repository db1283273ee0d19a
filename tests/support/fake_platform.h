/*
 * Keeps in memory what a host asks of its machine: preferences, permissions, computer name, system
 * files, and a window with alerts and dialogs. The fakes answer from public fields the test can
 * set beforehand, and the host's calls leave counts and values there to be read afterwards.
 * Control returns to the host through the stored completions, which run inside answer() and
 * enterPassword() before those return.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/computer_name.h"
#include "platform/host_view.h"
#include "platform/permissions.h"
#include "platform/preferences.h"
#include "platform/system_files.h"

namespace rh::test {

class FakePreferences final : public Preferences {
public:
    // A key never set reads as false, the same as one stored as false. find() keeps a read from
    // adding the key to `values`.
    bool boolValue(const std::string& key) const override {
        auto it = values.find(key);
        return it != values.end() && it->second;
    }
    void setBool(const std::string& key, bool value) override {
        values[key] = value;
        // Counts calls, not changes: storing the same value again still adds one. setText() shares
        // the counter.
        ++writes;
    }
    std::string textValue(const std::string& key) const override {
        auto it = texts.find(key);
        return it != texts.end() ? it->second : std::string();
    }
    void setText(const std::string& key, const std::string& value) override {
        texts[key] = value;
        ++writes;
    }
    std::map<std::string, bool> values;
    std::map<std::string, std::string> texts;
    int writes = 0;
};

class FakePermissions final : public Permissions {
public:
    bool inputAllowed() const override { return trusted; }
    // Asking changes nothing by itself: the answer is `trusted` as it stands, so a test that wants
    // access granted sets the field.
    bool requestInputAccess() override {
        ++trustPrompts;
        return trusted;
    }
    AutostartStatus autostartStatus() const override { return autostart; }
    bool installedForAutostart() const override { return installed; }
    std::optional<std::string> enableAutostart() override {
        ++registrations;
        // A failed attempt is still counted but leaves `autostart` as it was; an empty result
        // means success.
        if (registerError) return registerError;
        autostart = AutostartStatus::enabled;
        return std::nullopt;
    }
    std::optional<std::string> disableAutostart() override {
        ++unregistrations;
        if (unregisterError) return unregisterError;
        autostart = AutostartStatus::off;
        return std::nullopt;
    }

    bool trusted = true;
    bool installed = true;
    AutostartStatus autostart = AutostartStatus::off;
    std::optional<std::string> registerError;
    std::optional<std::string> unregisterError;
    int trustPrompts = 0;
    int registrations = 0;
    int unregistrations = 0;
};

class FakeComputerName final : public ComputerName {
public:
    std::optional<std::string> name() const override { return value; }
    std::optional<std::string> value = std::string("Test Machine");
};

// Files by path; a path not listed is missing.
class FakeSystemFiles final : public SystemFiles {
public:
    // A test that needs another outcome than a missing or a readable file stores its own FileRead
    // in `files`.
    FileRead read(const std::string& path) override {
        ++reads;
        auto it = files.find(path);
        return it == files.end() ? FileRead{} : it->second;
    }
    void put(const std::string& path, const std::string& contents) {
        files[path] = {FileRead::Outcome::read, contents, {}};
    }
    std::map<std::string, FileRead> files;
    int reads = 0;
};

// Records what the host shows; alerts stay open until the test answers or the host withdraws them.
class FakeHostView final : public HostView {
public:
    struct OpenAlert {
        int id = 0;
        Alert alert;
        AlertCompletion completion;
    };

    // Keeps only a pointer, so the actions must outlive any use the test makes of `actions`.
    void makeWindow(HostActions& a) override {
        actions = &a;
        ++windowsMade;
    }
    void makeTrayIcon() override { ++trayIconsMade; }
    void setStateText(const std::string& detail) override { stateText = detail; }
    void setIdText(const std::string& text) override { idText = text; }
    void setPasswordStateText(const std::string& text) override { passwordStateText = text; }
    void setTrayIconTitle(const std::string& text) override { trayIconTitle = text; }
    void setMenuStateTitle(const std::string& title) override { menuStateTitle = title; }
    void setCheckbox(Checkbox which, bool on) override { checkboxes[which] = on; }
    void setControls(const Controls& c) override { controls = c; }
    void setRelayText(const std::string& relay, const std::string& page) override {
        relayText = relay;
        controllerPage = page;
    }
    void showWindow() override { ++windowShows; }
    // The first alert gets id 1, the next 2. Ids are not reused, so one kept from an alert already
    // ended matches nothing later.
    int presentAlert(const Alert& alert, AlertCompletion completion) override {
        alerts.push_back({nextAlert, alert, std::move(completion)});
        return nextAlert++;
    }
    // A withdrawal also runs the alert's completion, with -1 as the response.
    void dismissAlert(int id) override { answer(id, -1); }
    // Only the newest completion is held: a second dialog replaces the first one's, while
    // `passwordDialogs` keeps both.
    void showPasswordDialog(const PasswordDialog& dialog, PasswordCompletion completion) override {
        passwordDialogs.push_back(dialog);
        passwordCompletion = std::move(completion);
    }
    // Ends the open password dialog as the owner would.
    void enterPassword(bool save, const std::string& password, bool confirmed = true) {
        // Taken out and cleared before the call, because the completion may open another dialog;
        // clearing afterwards would drop the new completion. A dialog must be open when this is
        // called.
        auto completion = std::move(passwordCompletion);
        passwordCompletion = nullptr;
        completion(save, PasswordEntry{SecretText(password), confirmed});
    }
    void copyToClipboard(const std::string& text) override { clipboard = text; }
    void requestTerminate() override { ++terminateRequests; }

    // Ends the alert `id` with `response`, as the owner (or the host's withdrawal) would.
    void answer(int id, int response) {
        for (auto it = alerts.begin(); it != alerts.end(); ++it) {
            if (it->id != id) continue;
            // The alert leaves the list before its completion runs, since that may present or
            // dismiss alerts and so invalidate `it`. The return right after keeps the loop from
            // using the iterator again. An unknown id does nothing.
            auto completion = std::move(it->completion);
            alerts.erase(it);
            completion(response);
            return;
        }
    }
    // Ends the most recent alert.
    void answerLast(int response) { answer(alerts.back().id, response); }

    bool checkbox(Checkbox which) const {
        auto it = checkboxes.find(which);
        return it != checkboxes.end() && it->second;
    }

    HostActions* actions = nullptr;
    std::string relayText;
    std::string controllerPage;
    int windowsMade = 0;
    int trayIconsMade = 0;
    int windowShows = 0;
    int terminateRequests = 0;
    std::string stateText;
    std::string idText;
    std::string passwordStateText;
    std::string trayIconTitle;
    std::string menuStateTitle;
    std::map<Checkbox, bool> checkboxes;
    Controls controls;
    // Open alerts only, oldest first; an answered one is gone from here.
    std::vector<OpenAlert> alerts;
    std::vector<PasswordDialog> passwordDialogs;
    PasswordCompletion passwordCompletion;
    // Empty until the first copy, which tells no copy apart from a copy of empty text.
    std::optional<std::string> clipboard;

private:
    int nextAlert = 1;
};

}  // namespace rh::test
