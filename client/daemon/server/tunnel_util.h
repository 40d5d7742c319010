// Texts and error values shared by the tunnel's connect, the control stream
// and the reconnect loops.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/base/err.h"

namespace client::daemon::server {

// The manager refused the stream or ordered a disconnect; it ends a
// reconnect loop. Recognised with corelib::Is.
inline const corelib::Err errDisconnectedByServer("disconnected by server");

// The text of a manager's message code; "Disconnected by server." for 0
// and every code without a text of its own.
std::string disconnectReasonMsg(int64_t messageCode);

// The name of a gRPC status code ("PermissionDenied"); "Code(N)" outside
// 0 to 16.
std::string grpcCodeName(int code);

}  // namespace client::daemon::server
