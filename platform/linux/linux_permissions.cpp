/*
 * Manages start at login through a single desktop entry file, whose existence is the whole state:
 * enabling writes it, disabling removes it, and the status only checks that it is there. The
 * entry's contents are not read back, so an entry naming another executable still counts as
 * enabled. forCurrentUser() gathers the paths from the environment and /proc, while the
 * constructor takes them as given. Failures come back as message text, with nullopt meaning
 * success.
 */
#include "platform/linux/linux_permissions.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace rh {
namespace {

std::filesystem::path configHome() {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification requires.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return ".config";
}

// Quotes an argument for the Exec key of a desktop entry. Two rules stack: inside the quotes a
// double quote, backtick, dollar sign or backslash takes a backslash before it, and the value is
// then a string whose own escaping doubles every backslash. A '%' would start a field code.
std::string quoteExec(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            // Written to the file as \\" : undoing the string escaping leaves \" and undoing the
            // quoting leaves the plain quote.
            case '"': out += "\\\\\""; break;
            case '`': out += "\\\\`"; break;
            case '$': out += "\\\\$"; break;
            // One backslash becomes four in the file: four, then two, then one as the two layers
            // are undone.
            case '\\': out += "\\\\\\\\"; break;
            case '%': out += "%%"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

LinuxPermissions::LinuxPermissions(std::filesystem::path autostartEntry, std::filesystem::path executable,
                                   std::vector<std::filesystem::path> installDirs)
    : entry_(std::move(autostartEntry)), executable_(std::move(executable)), installDirs_(std::move(installDirs)) {}

LinuxPermissions LinuxPermissions::forCurrentUser() {
    std::error_code ec;
    // If the link cannot be read the path is empty, and installedForAutostart() then answers
    // false.
    auto exe = executableFromProcLink(std::filesystem::read_symlink("/proc/self/exe", ec).string());
    std::vector<std::filesystem::path> dirs{std::filesystem::path(RH_INSTALL_PREFIX) / "bin", "/usr/bin",
                                            "/usr/local/bin"};
    if (const char* home = std::getenv("HOME"); home && *home) {
        dirs.push_back(std::filesystem::path(home) / ".local/bin");
    }
    return LinuxPermissions(configHome() / "autostart/com.velmorasolen.remote.host.desktop", exe, dirs);
}

Permissions::AutostartStatus LinuxPermissions::autostartStatus() const {
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw; it reads as off.
    return std::filesystem::is_regular_file(entry_, ec) ? AutostartStatus::enabled : AutostartStatus::off;
}

bool LinuxPermissions::installedForAutostart() const {
    if (executable_.empty()) return false;
    // Normalizing works on the text alone: ".." is folded away, but symbolic links are not
    // followed.
    const auto exe = executable_.lexically_normal().string();
    for (const auto& dir : installDirs_) {
        auto prefix = dir.lexically_normal().string();
        if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        // The separator must follow the prefix, so /usr/bin matches /usr/bin/host but not
        // /usr/bin2/host. The size test demands at least one character after that separator and
        // keeps the index in range.
        if (exe.size() > prefix.size() + 1 && exe.compare(0, prefix.size(), prefix) == 0 &&
            exe[prefix.size()] == '/') {
            return true;
        }
    }
    return false;
}

std::filesystem::path executableFromProcLink(std::string link) {
    static constexpr std::string_view kDeleted = " (deleted)";
    if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
    return link;
}

std::string autostartDesktopEntry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=岚舟澄屿 · 远程中心\n"
           "Exec=" +
           quoteExec(executable.string()) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> LinuxPermissions::enableAutostart() {
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(entry_.parent_path(), ec);
    if (ec) return ec.message();
    // Written beside the entry and renamed over it, so a half-written entry never starts anything.
    const auto temp = entry_.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << autostartDesktopEntry(executable_);
        out.flush();
        // Checked after the flush, so a failed open, a failed write and a full disk are all caught
        // before the rename can replace a good entry.
        if (!out) {
            std::filesystem::remove(temp, ec);
            return std::string("cannot write ") + temp;
        }
    }
    std::filesystem::rename(temp, entry_, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return ec.message();
    }
    return std::nullopt;
}

std::optional<std::string> LinuxPermissions::disableAutostart() {
    std::error_code ec;
    // Removing an entry that does not exist sets no error, so disabling twice succeeds.
    std::filesystem::remove(entry_, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace rh
