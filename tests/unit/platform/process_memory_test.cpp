#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/process_memory.h"

namespace rh {
namespace {

// Checked in a child of its own: the setting lasts for the life of the process.
TEST(ProcessMemory, KeptPrivateMeansNoCoreFileAndNoAttachingDebugger) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (prctl(PR_GET_DUMPABLE) != 1) std::_Exit(2);
            if (!keepMemoryPrivate()) std::_Exit(3);
            std::_Exit(prctl(PR_GET_DUMPABLE) == 0 ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rh
