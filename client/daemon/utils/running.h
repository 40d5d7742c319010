// The single-instance check at the start of the daemon.
#pragma once

#include "corelib/base/err.h"

namespace client::daemon::utils {

// Whether another process named kelmclient runs, asked of `pgrep`. No match
// is false without error; a failing pgrep is false with its error.
corelib::Result<bool> IsKelmClientRunning();

}  // namespace client::daemon::utils
