// kelmarc's standard output: std::cout writes to descriptor 1 through a
// buffer that remembers the first write that failed, so that output lost to
// a full disk or a closed descriptor ends the run as a failure, not as
// success.
#pragma once

#include "corelib/base/err.h"

namespace client::cli::headerless {

// Points std::cout at descriptor 1, line-buffered on a terminal and fully
// buffered otherwise. A closed descriptor 1 or 2 is held on /dev/null opened
// read-only first: writes to it still fail (EBADF), and the number is not
// handed to the next file opened (the daemon's socket), which would then
// receive the output.
void UseStdout();

// Writes out what is buffered; fails with "failed to write standard output:
// <reason>" when this or any earlier write failed.
corelib::Result<void> FlushStdout();

}  // namespace client::cli::headerless
