#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/permissions.h"

namespace rh {

// X11 asks no permission for input or screen capture: both answer as allowed. Start at login is
// an XDG autostart entry.
class LinuxPermissions final : public Permissions {
public:
    // `executable` is the program to start at login; `installDirs` are the directories from
    // which the program counts as installed.
    LinuxPermissions(std::filesystem::path autostartEntry, std::filesystem::path executable,
                     std::vector<std::filesystem::path> installDirs);
    // The running program, the user's autostart folder and the usual installation directories.
    static LinuxPermissions forCurrentUser();

    bool inputAllowed() const override { return true; }
    bool requestInputAccess() override { return true; }

    AutostartStatus autostartStatus() const override;
    bool installedForAutostart() const override;
    std::optional<std::string> enableAutostart() override;
    std::optional<std::string> disableAutostart() override;

    const std::filesystem::path& autostartEntry() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
    std::vector<std::filesystem::path> installDirs_;
};

// The program's path as the /proc/self/exe link gives it. A program replaced on disk while it runs
// (a package upgrade) reads "<path> (deleted)"; the program to start at login is then the new one
// at <path>.
std::filesystem::path executableFromProcLink(std::string link);

// The text of the autostart entry that starts `executable`.
std::string autostartDesktopEntry(const std::filesystem::path& executable);

}  // namespace rh
