// What kelmarc's own connect to the daemon's socket finds when a call could
// not reach it: the channel connects without waiting, so a backlog that another
// user keeps full, or a connection the daemon refused over a bound, look to
// it just like a daemon that is not there.
#pragma once

#include <chrono>
#include <string>

#include "corelib/base/fd.h"

namespace client::cli::handler {

struct Probe {
  enum Kind {
    kAbsent,   // nothing accepts on the socket (or it did not within the wait)
    kRefused,  // the daemon closed the connection, naming the bound in `refusal`
    kServed,   // the daemon serves the connection on `fd` (owned by the caller)
  };
  Kind kind = kAbsent;
  std::string refusal;
  corelib::Fd fd;
  // What the probe read of a served connection: the start of the daemon's
  // SETTINGS, for the channel that takes fd over.
  std::string received;
};

// Connects to the Unix socket at path, waiting in the kernel's queue while
// its backlog is full, then reads the first frame the daemon sends: a
// GOAWAY whose debug data names the bound for a refused connection, gRPC's
// SETTINGS for a served one. The whole wait is bounded by `wait`.
Probe ProbeDaemon(const std::string& path, std::chrono::milliseconds wait);

}  // namespace client::cli::handler
