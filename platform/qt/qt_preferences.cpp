/*
 * Keeps switches and short texts in an INI file through QSettings. Each setter syncs at once
 * instead of leaving the write to Qt's event loop, and the destructor syncs a last time.
 */
#include "platform/qt/qt_preferences.h"

#include <QSettings>
#include <cstdlib>

namespace rh {

std::string QtPreferences::defaultPath() {
    std::string base;
    // A relative value is ignored: "conf" with HOME set to /home/u gives /home/u/.config as the
    // base.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.config";
    } else {
        // With neither variable usable, the path is relative to the working directory.
        base = ".config";
    }
    return base + "/com.velmorasolen.remote.host.conf";
}

QtPreferences::QtPreferences() : QtPreferences(defaultPath()) {}

QtPreferences::QtPreferences(const std::string& path)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat)) {}

QtPreferences::~QtPreferences() { settings_->sync(); }

bool QtPreferences::boolValue(const std::string& key) const {
    // Only a stored true counts; an absent or unreadable value reads as false.
    const QVariant value = settings_->value(QString::fromStdString(key));
    // Compared as text because an INI file read back yields strings; a bool set in this run also
    // converts to "true". A stored "1" reads as false.
    return value.isValid() && value.toString() == QLatin1String("true");
}

void QtPreferences::setBool(const std::string& key, bool value) {
    settings_->setValue(QString::fromStdString(key), value);
    settings_->sync();
}

std::string QtPreferences::textValue(const std::string& key) const {
    const QVariant value = settings_->value(QString::fromStdString(key));
    return value.isValid() ? value.toString().toStdString() : std::string();
}

void QtPreferences::setText(const std::string& key, const std::string& value) {
    settings_->setValue(QString::fromStdString(key), QString::fromStdString(value));
    settings_->sync();
}

void QtPreferences::sync() { settings_->sync(); }

}  // namespace rh
