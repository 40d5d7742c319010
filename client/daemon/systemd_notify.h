// The service manager's readiness protocol: one datagram to the Unix socket
// named by NOTIFY_SOCKET. Written by hand: the library that usually does this
// has no static archive.
#pragma once

#include <string>

#include "corelib/base/err.h"

namespace client::daemon {

enum systemdState : int {
  systemdStateStarting = 0,
  systemdStateReady = 1,
  systemdStateStopping = 2,
};

// The datagram: "READY=1" or "STOPPING=1" for those states, then
// "STATUS=<status>" when status is not empty, each line ending in '\n'.
std::string notifyMessage(const std::string& status, systemdState state);

// Sends the datagram to NOTIFY_SOCKET ("@name" is an abstract address).
// Without NOTIFY_SOCKET nothing is sent and the result is success.
corelib::Result<void> notifySystemd(const std::string& status, systemdState state);

}  // namespace client::daemon
