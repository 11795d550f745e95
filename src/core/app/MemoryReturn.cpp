#include "core/app/MemoryReturn.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void ReturnLargeBlocksToTheSystem() {
#if defined(__GLIBC__)
    // glibc's own starting value, now fixed: setting it turns the rise off.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}
