#pragma once

#include <optional>
#include <string>

#include "platform/state_file.h"

namespace rh::test {

// A state file in memory that counts its writes and can refuse them.
class FakeStateFile final : public StateFile {
public:
    std::optional<std::string> read() override { return contents; }
    bool write(const std::string& written) override {
        ++writes;
        if (refuseWrites) return false;
        contents = written;
        return true;
    }
    std::optional<std::string> contents;
    bool refuseWrites = false;
    int writes = 0;
};

}  // namespace rh::test
