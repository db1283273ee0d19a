#pragma once

#include <string>

namespace rh {

// A file read whole, or why not. `missing` is kept apart from other failures: a settings file
// that does not exist means "no settings", one that cannot be read is an error.
struct FileRead {
    enum class Outcome { read, missing, failed };
    Outcome outcome = Outcome::missing;
    std::string contents;  // when read
    std::string error;     // when failed: the system's reason
};

// Files of the machine that the administrator keeps (under /etc), read by absolute path. Main
// thread only.
class SystemFiles {
public:
    virtual ~SystemFiles() = default;
    virtual FileRead read(const std::string& path) = 0;
};

}  // namespace rh
