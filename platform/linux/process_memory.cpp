#include "platform/linux/process_memory.h"

#include <malloc.h>
#include <sys/prctl.h>

namespace rh {

void returnLargeBuffersToTheSystem() {
#ifdef M_MMAP_THRESHOLD
    // Setting the threshold also fixes it: glibc no longer moves it up as large buffers are freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

bool keepMemoryPrivate() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace rh
