/*
 * Looks for a display name in the machine-info text first and asks gethostname only when that
 * gives nothing. An unreadable file, a missing key and an empty value all lead to the same
 * fallback.
 */
#include "platform/linux/linux_computer_name.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace rh {

std::optional<std::string> prettyHostname(const std::string& machineInfo) {
    std::istringstream in(machineInfo);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        const std::string key = "PRETTY_HOSTNAME=";
        // Matches at column 0 only, so an indented or commented-out assignment is skipped.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            if (quote == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    // The backslash is dropped and the character after it kept: a\"b becomes a"b.
                    if (value[i] == '\\' && i + 1 < value.size()) ++i;
                    unescaped += value[i];
                }
                value = unescaped;
            }
        }
        // No break here: the last assignment wins, and an empty one cancels those before it.
        found = value;
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

LinuxComputerName::LinuxComputerName(std::filesystem::path machineInfo) : machineInfo_(std::move(machineInfo)) {}

std::optional<std::string> LinuxComputerName::name() const {
    std::ifstream in(machineInfo_);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (auto pretty = prettyHostname(text.str())) return pretty;
    }
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0') return std::string(buffer);
    return std::nullopt;
}

}  // namespace rh
