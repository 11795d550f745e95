// An agent runs for weeks. With glibc's default, the size from which a block is mapped on its
// own rises each time such a block is freed, after which the megabyte-sized output blocks of
// every test come from the heap; there, small long-lived allocations placed between them keep
// the freed pages resident and the process grows by tens of kilobytes per test. Fixing the
// threshold keeps every large block mapped, so freeing it gives its memory back at once.
#pragma once

// Call once, first thing in main, before any other thread starts.
void ReturnLargeBlocksToTheSystem();
