#pragma once

#include <filesystem>
#include <string_view>

namespace rh {

// Writes `contents` to `path` so that readers see either the old file or the whole new one:
// the bytes go to a temporary file beside it, reach the disk, and then take its place. On
// failure the old file is untouched and std::system_error carries the file system's reason.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

}  // namespace rh
