/*
 * Reads a whole regular file into memory and answers with its contents, with missing for ENOENT
 * alone, or with failed and the reason for any other error.
 */
#include "platform/linux/linux_system_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/descriptor.h"

namespace rh {
namespace {

constexpr std::size_t maximumSize = 1 << 20;

FileRead failed(std::string error) {
    return {FileRead::Outcome::failed, {}, std::move(error)};
}

}  // namespace

FileRead LinuxSystemFiles::read(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // below can refuse it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return {FileRead::Outcome::missing, {}, {}};
        return failed(std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failed(std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return failed(std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) return failed("not a regular file");
    std::string contents;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(std::strerror(errno));
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
        // Counts the bytes really read, so a file that grows meanwhile is still bounded. Exactly 1
        // MiB passes; one byte more fails.
        if (contents.size() > maximumSize) return failed("larger than 1 MiB");
    }
    return {FileRead::Outcome::read, std::move(contents), {}};
}

}  // namespace rh
