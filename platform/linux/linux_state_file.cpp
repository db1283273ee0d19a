/*
 * Keeps a small per-user state file that is replaced as a whole. write() fills a sibling file,
 * syncs it and renames it over the real one, so read() sees either the old contents or the new,
 * never a mixture. Every failure before the rename leaves the previous file in place.
 */
#include "platform/linux/linux_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/linux/descriptor.h"

namespace rh {
namespace {

std::filesystem::path stateHome() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local/state";
    return ".local/state";
}

bool writeAll(int fd, const std::string& contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        // A signal arriving before any byte was written is no failure; a short write simply moves
        // the offset on.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LinuxStateFile LinuxStateFile::forCurrentUser(const std::string& name) {
    return LinuxStateFile(stateHome() / "com.velmorasolen.remote.host" / name);
}

std::optional<std::string> LinuxStateFile::read() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return contents.str();
}

bool LinuxStateFile::write(const std::string& contents) {
    const auto directory = path_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return false;
    ::chmod(directory.c_str(), 0700);
    const std::string temporary = path_.string() + ".new";
    ::unlink(temporary.c_str());
    {
        // O_EXCL insists on a fresh file, so the 0600 mode applies from its creation and no
        // existing file or link is written through.
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (!writeAll(fd.get(), contents) || ::fsync(fd.get()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable. The new contents are already in
    // place, so a failure here does not change the result.
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

}  // namespace rh
