// The machine's stable identifier, as the daemon reports it to the manager.
#pragma once

#include <string>

#include "corelib/base/err.h"

namespace client::daemon::utils {

// The host identifier (DMI product UUID, else machine-id, else boot id;
// HOST_SYS, HOST_ETC and HOST_PROC replace the roots /sys, /etc and /proc).
// A 36-character identifier with hyphens comes back without them.
corelib::Result<std::string> GetDeviceID();

}  // namespace client::daemon::utils
