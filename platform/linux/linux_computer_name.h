#pragma once

#include <filesystem>

#include "platform/computer_name.h"

namespace rh {

// The pretty host name from /etc/machine-info, else the kernel's host name.
class LinuxComputerName final : public ComputerName {
public:
    explicit LinuxComputerName(std::filesystem::path machineInfo = "/etc/machine-info");
    std::optional<std::string> name() const override;

private:
    std::filesystem::path machineInfo_;
};

// PRETTY_HOSTNAME from the text of a machine-info file (shell-style assignment, optionally quoted).
std::optional<std::string> prettyHostname(const std::string& machineInfo);

}  // namespace rh
