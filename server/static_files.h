#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace rh::server {

// The regular file under `root` that an HTTP request target names: the path part, percent
// decoded, with "index.html" for a directory. Nothing when the target is malformed, names a
// hidden or parent segment ("." first), leads outside `root` (symbolic links included) or names
// no regular file. The answer is the file's canonical path.
std::optional<std::filesystem::path> resolveStaticFile(const std::filesystem::path& root,
                                                       std::string_view target);

// The Content-Type for a file, by its extension (case-insensitive); application/octet-stream
// for an unknown one.
std::string_view contentType(const std::filesystem::path& file);

}  // namespace rh::server
