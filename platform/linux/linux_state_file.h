#pragma once

#include <filesystem>

#include "platform/state_file.h"

namespace rh {

// A state file on disk, mode 0600 in a directory of mode 0700, replaced by rename so that a
// crash leaves the old contents or the new.
class LinuxStateFile final : public StateFile {
public:
    explicit LinuxStateFile(std::filesystem::path path) : path_(std::move(path)) {}
    // `name` in the program's directory under $XDG_STATE_HOME (by default ~/.local/state).
    static LinuxStateFile forCurrentUser(const std::string& name);

    std::optional<std::string> read() override;
    bool write(const std::string& contents) override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace rh
