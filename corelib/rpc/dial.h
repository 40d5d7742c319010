// The client's dial: a channel's target parsed, and a connected,
// non-blocking stream socket to it within the connect's bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corelib/rpc/status.h"
#include "corelib/rpc/tls_dial.h"

namespace corelib::rpc {

struct Target {
  bool unix = false;
  std::string path;
  std::string host;
  std::string port;
  // host:port as written ("[::1]:443"), or the path.
  std::string text;
};

// "unix:PATH", "unix://PATH", "HOST:PORT" or "[V6]:PORT"; none when it
// is none of them.
std::optional<Target> ParseTarget(std::string_view t);

// A connected, non-blocking stream socket to the target (a host name looked
// up, its addresses tried in turn), or -1 with *failed.
int Dial(const Target& t, const ConnectBound& bound, Status* failed);

}  // namespace corelib::rpc
