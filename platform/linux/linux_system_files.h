#pragma once

#include "platform/system_files.h"

namespace rh {

// Reads files from the file system, at most 1 MiB each: a settings or certificate file is small,
// and a larger one (or a device) is refused rather than read without end.
class LinuxSystemFiles final : public SystemFiles {
public:
    FileRead read(const std::string& path) override;
};

}  // namespace rh
