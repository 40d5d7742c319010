// Gives back the resident pages of the program's own code after a burst of
// work (start, sign-in, connecting).
#pragma once

#include <cstddef>

#include "corelib/base/err.h"

namespace client::daemon::utils {

// Unmaps, from this process only, every page of the executable's read-only
// mappings that holds no private copy (code, constants, the relocation
// tables of the loader). On each fault of a file mapping the kernel maps the
// neighbouring 15 pages as well, so a burst of work leaves most of the 17 MiB
// program resident though little of it runs again; the pages stay in the
// page cache, and what runs later faults back in without reading the disk.
// A mapping holding private pages (relocated data, a debugger's
// breakpoints) is left as it is. Returns the bytes given back.
corelib::Result<size_t> ReleaseCodePages();

// Gives the heap's free pages back to the system (malloc_trim). Nothing
// under a sanitizer: its allocator stands in for glibc's, whose arenas it
// leaves half made, and glibc's trim then faults on another thread.
void TrimHeap();

}  // namespace client::daemon::utils
