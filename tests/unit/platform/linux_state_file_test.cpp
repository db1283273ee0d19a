/*
 * Checks a state file on disk: its contents come back whole, the file and its directory are open
 * to their owner only, and a write that fails says so and leaves the old contents. Failures are
 * produced by blocking paths inside a temporary directory.
 */
#include "platform/linux/linux_state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/processes.h"

namespace rh::test {
namespace {

unsigned mode(const std::filesystem::path& path) {
    // Zeroed first, so a failed stat gives 0 rather than leftover memory that might match by
    // chance.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(LinuxStateFile, WritesPrivatelyAndWhole) {
    TempDir home;
    // Points the state directory at the temporary one before forCurrentUser looks it up.
    ScopedEnv state("XDG_STATE_HOME", home.path().string());
    auto file = LinuxStateFile::forCurrentUser("authentication.json");
    EXPECT_EQ(file.path(), home.path() / "com.velmorasolen.remote.host/authentication.json");
    EXPECT_EQ(file.read(), std::nullopt);

    ASSERT_TRUE(file.write("first"));
    ASSERT_TRUE(file.write("second, longer than the first"));
    EXPECT_EQ(file.read(), "second, longer than the first");
    EXPECT_EQ(mode(file.path()), 0600u);
    EXPECT_EQ(mode(file.path().parent_path()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(file.path().string() + ".new")) << "nothing left beside it";
}

TEST(LinuxStateFile, AFailedWriteKeepsTheOldContents) {
    TempDir home;
    LinuxStateFile file(home.path() / "state.json");
    ASSERT_TRUE(file.write("kept"));
    // The temporary file's place is taken by a directory: the write cannot happen.
    std::filesystem::create_directory(home.path() / "state.json.new");
    // Makes the directory non-empty, so a plain remove cannot clear it out of the way.
    std::ofstream(home.path() / "state.json.new" / "blocker") << "x";
    EXPECT_FALSE(file.write("lost"));
    EXPECT_EQ(file.read(), "kept");

    LinuxStateFile nowhere(home.path() / "state.json" / "below-a-file");
    EXPECT_FALSE(nowhere.write("x"));
}

}  // namespace
}  // namespace rh::test
