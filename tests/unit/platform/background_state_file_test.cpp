/*
 * Checks a state file that passes its writes on to another one in the background: write returns at
 * once, read already gives the newest contents, and of the writes that pile up behind a running
 * one only the last reaches the target. The first test holds a write inside a gated target to make
 * that order repeatable; the second uses a real file. Both rely on the end of the object's life to
 * write what still waits.
 */
#include "platform/linux/background_state_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_state_file.h"
#include "tests/support/processes.h"

namespace rh::test {
namespace {

// A target whose writes wait at a gate the test opens, and that tells when a write reached it.
class GatedStateFile final : public StateFile {
public:
    std::optional<std::string> read() override { return "before"; }
    bool write(const std::string& contents) override {
        std::unique_lock lock(mutex_);
        // Recorded before the wait, so waitForWrites can see a write that is still held at the
        // gate.
        written_.push_back(contents);
        changed_.notify_all();
        // Once open, the gate stays open, so later writes pass straight through.
        changed_.wait(lock, [this] { return open_; });
        return !refuse_;
    }
    void waitForWrites(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return written_.size() >= count; });
    }
    void open(bool refuse = false) {
        std::lock_guard lock(mutex_);
        open_ = true;
        refuse_ = refuse;
        changed_.notify_all();
    }
    std::vector<std::string> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> written_;
    bool open_ = false;
    bool refuse_ = false;
};

TEST(BackgroundStateFile, WritesWhileTheCallerGoesOnAndOnlyTheNewestOfWhatWaits) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused by the target" : "written");
        GatedStateFile target;
        {
            BackgroundStateFile file(target);
            EXPECT_EQ(file.read(), "before");
            EXPECT_TRUE(file.write("1"));
            // Without this wait, "2" could replace "1" before the target was given it, and "1"
            // would be missing from the list below.
            target.waitForWrites(1);
            // The first write is held at the gate; these return at once all the same.
            EXPECT_TRUE(file.write("2"));
            EXPECT_TRUE(file.write("3"));
            EXPECT_EQ(file.read(), "3");
            target.open(refuse);
            file.flush();
            // "2" was replaced by "3" while "1" was held. A refused write is not tried again, so
            // the list is the same in both rounds.
            EXPECT_EQ(target.written(), (std::vector<std::string>{"1", "3"}));
            EXPECT_TRUE(file.write("4"));
        }
        EXPECT_EQ(target.written(), (std::vector<std::string>{"1", "3", "4"})) << "the end writes what waits";
    }
}

TEST(BackgroundStateFile, WhatWasWrittenBeforeTheEndIsOnDisk) {
    TempDir home;
    LinuxStateFile disk(home.path() / "state.json");
    ASSERT_TRUE(disk.write("earlier run"));
    {
        BackgroundStateFile file(disk);
        EXPECT_EQ(file.read(), "earlier run");
        for (int i = 0; i < 50; ++i) file.write("contents " + std::to_string(i));
    }
    EXPECT_EQ(disk.read(), "contents 49");
    // Nothing written: nothing changes, and the end does not wait for anything.
    { BackgroundStateFile idle(disk); }
    EXPECT_EQ(disk.read(), "contents 49");
}

}  // namespace
}  // namespace rh::test
