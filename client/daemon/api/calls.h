// What a handler of the control server knows of its call, and the status
// it answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "client/daemon/server/caller_rights.h"
#include "corelib/rpc/status.h"

namespace client::daemon::api {

using corelib::rpc::Status;
using corelib::rpc::StatusCode;

struct Call {
  // Read once, when the call's connection was accepted; nullopt when its
  // peer credentials could not be read.
  std::optional<server::Caller> caller;
  // Fires once the call has ended: cancelled, its caller gone, its deadline
  // passed, or the server stopping. The core's manager calls and transfers
  // under it take it.
  std::stop_token stop;
  // The most a feedback log slice of the call may hold.
  int64_t logBytes = INT64_MAX;
};

}  // namespace client::daemon::api
