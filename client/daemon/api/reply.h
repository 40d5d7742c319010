// How a handler turns a core result into its answer: the converted reply, or
// the core's failure with its status (StatusFromErr) and no reply.
#pragma once

#include "corelib/rpc/status.h"

#include "client/daemon/api/service.h"
#include "corelib/base/err.h"

namespace client::daemon::api {

inline Status ReplyDone(const corelib::Result<void>& r) {
  return r.has_value() ? Status::OK : StatusFromErr(r.error());
}

template <typename T, typename Reply, typename Convert>
Status ReplyWith(const corelib::Result<T>& r, Reply* reply, Convert&& convert) {
  if (!r.has_value()) return StatusFromErr(r.error());
  *reply = convert(*r);
  return Status::OK;
}

}  // namespace client::daemon::api
