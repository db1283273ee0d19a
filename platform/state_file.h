#pragma once

#include <optional>
#include <string>

namespace rh {

// A small file of the host's own state that outlives the program. Read and written whole; a
// write is atomic (a reader finds the old contents or the new, never a mix) and private to the
// user. Used from one thread at a time.
class StateFile {
public:
    virtual ~StateFile() = default;
    // The contents; nothing when there is no file or it cannot be read.
    virtual std::optional<std::string> read() = 0;
    // False when the contents could not be written; the old ones stay then.
    virtual bool write(const std::string& contents) = 0;
};

// State that lasts for this run only: for a mode that must leave nothing behind.
class TransientStateFile final : public StateFile {
public:
    std::optional<std::string> read() override { return contents_; }
    bool write(const std::string& contents) override {
        contents_ = contents;
        return true;
    }

private:
    std::optional<std::string> contents_;
};

}  // namespace rh
