#pragma once

#include <memory>
#include <string>

#include "platform/preferences.h"

class QSettings;

namespace rh {

// The owner's switches in an INI file, keys under [General], values true/false (and a few texts).
// By default $XDG_CONFIG_HOME/com.velmorasolen.remote.host.conf (~/.config when unset).
class QtPreferences final : public Preferences {
public:
    QtPreferences();
    explicit QtPreferences(const std::string& path);
    ~QtPreferences() override;

    bool boolValue(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    std::string textValue(const std::string& key) const override;
    void setText(const std::string& key, const std::string& value) override;
    // Writes pending changes to disk.
    void sync();

    static std::string defaultPath();

private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace rh
