// The daemon's fixed logging settings. Start-up passes them to
// corelib::log::Init whatever the configuration file says: its `log` section
// is not read for this.
#pragma once

#include "corelib/log/log.h"

namespace client::daemon::config {

inline constexpr const char* kDaemonLogDir = "/var/log/kelm/client/daemon";

// Runtime, API, performance and entity logs under kDaemonLogDir, level debug
// everywhere (the runtime log's standard outputs included), each file rotated
// at 10 MiB with 100 copies kept, every text line prefixed "[zezed]".
corelib::log::LoggerConfig DaemonLoggerConfig();

}  // namespace client::daemon::config
