/*
 * Maps an HTTP request target to a file below a root directory and picks its Content-Type. The
 * target is checked twice: as text, once decoded and split into segments, and again on the file
 * system, after symbolic links are resolved. Nothing is opened or cached; the caller gets a path.
 */
#include "server/static_files.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace rh::server {
namespace fs = std::filesystem;
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must follow: "%4" at the end is refused, while "%41" gives 4 * 16 + 1 =
            // 65, an "A". Decoded output is not scanned again, so "%252e" becomes the literal text
            // "%2e".
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Applies to a raw zero byte and to "%00" alike: system calls end a path at the first
        // zero, so the name checked and the name opened would differ.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

// Whether `inner` is `outer` or lies below it; both canonical.
bool within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> resolveStaticFile(const fs::path& root, std::string_view target) {
    // Cut before decoding, so an encoded "%3F" stays part of the file name.
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') return std::nullopt;
    const auto decoded = percentDecoded(target);
    if (!decoded) return std::nullopt;

    fs::path relative;
    // Splitting comes after decoding, so "%2F" separates segments and "%2e%2e" is seen as "..".
    // Empty segments are skipped: "/a//b/" becomes a/b.
    std::size_t start = 1;
    while (start <= decoded->size()) {
        const std::size_t end = std::min(decoded->find('/', start), decoded->size());
        const std::string segment = decoded->substr(start, end - start);
        if (!segment.empty()) {
            if (segment.front() == '.') return std::nullopt;
            relative /= segment;
        }
        start = end + 1;
    }

    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // canonical() fails on a path that does not exist, so a missing file ends here.
    fs::path file = fs::canonical(base / relative, ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(file, ec)) {
        // Resolved anew because index.html may itself be a link; the containment test below must
        // see where it leads.
        file = fs::canonical(file / "index.html", ec);
        if (ec) return std::nullopt;
    }
    if (!within(base, file) || !fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

std::string_view contentType(const fs::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    std::string extension = file.extension().string();
    // The unsigned char parameter matters: tolower() is undefined for negative values, which a
    // plain char can hold.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : types) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

}  // namespace rh::server
