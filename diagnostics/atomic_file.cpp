#include "diagnostics/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace rh {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

// Closes the temporary file and, unless it was renamed into place, removes it.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& destination) {
        std::string pattern = destination.string() + ".XXXXXX";
        name_.assign(pattern.begin(), pattern.end());
        name_.push_back('\0');
        descriptor_ = mkstemp(name_.data());
        if (descriptor_ < 0) fail(destination);
    }
    ~TemporaryFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!renamed_) ::unlink(name_.data());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int descriptor() const { return descriptor_; }
    const char* name() const { return name_.data(); }
    // Closes the file, reporting an error a delayed write may surface only now.
    bool close() {
        const int result = ::close(descriptor_);
        descriptor_ = -1;
        return result == 0;
    }
    void renamed() { renamed_ = true; }

private:
    std::vector<char> name_;
    int descriptor_ = -1;
    bool renamed_ = false;
};

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    TemporaryFile file(path);
    // mkstemp makes the file private; the result is an ordinary readable file like any other.
    if (::fchmod(file.descriptor(), 0644) != 0) fail(path);
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t result =
            ::write(file.descriptor(), contents.data() + written, contents.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        written += static_cast<std::size_t>(result);
    }
    if (::fsync(file.descriptor()) != 0 || !file.close()) fail(path);
    if (::rename(file.name(), path.c_str()) != 0) fail(path);
    file.renamed();
}

}  // namespace rh
