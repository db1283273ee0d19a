#include "platform/linux/process_memory.h"

#include <malloc.h>

namespace rh {

void returnLargeBuffersToTheSystem() {
#ifdef M_MMAP_THRESHOLD
    // Setting the threshold also fixes it: glibc no longer moves it up as large buffers are freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace rh
