/*
 * Turns two sets of numbers into text: the manager's disconnect codes through a fixed switch, and
 * gRPC status codes through the RPC library's names. Neither function keeps state or reports an
 * error; a number without an entry gets a fallback text.
 */
#include "client/daemon/server/tunnel_util.h"

#include <string_view>

#include "corelib/rpc/status.h"

namespace client::daemon::server {

std::string disconnectReasonMsg(int64_t messageCode) {
  switch (messageCode) {
    case 1: return "Service node is currently unavailable.";
    case 2: return "Note: You lost permission to the connected network or service node.";
    case 3: return "The current network is not accessible during the allowed time period.";
    case 4: return "The current user has exhausted the traffic quota.";
    case 5: return "You have been logged out from this device.";
    case 6: return "Internal error happened, please retry or contact admin.";
    case 7: return "Network not available or not found.";
    case 8: return "Service node not available or not found.";
    case 9: return "Too many devices are connected. Disconnect another device, or contact your administrator.";
    case 10: return "The selected service node is not healthy enough to accept this connection.";
    case 11: return "The network configuration changed; reconnect to pick up the new settings.";
    default: return "Disconnected by server.";
  }
}

std::string grpcCodeName(int code) {
  // An empty name stands for an unknown code. A negative number gets it without the cast to
  // StatusCode, so -3 becomes "Code(-3)", just as 17 becomes "Code(17)" when CodeName has no name
  // for it.
  const std::string_view name =
      code < 0 ? std::string_view() : corelib::rpc::CodeName(static_cast<corelib::rpc::StatusCode>(code));
  return name.empty() ? "Code(" + std::to_string(code) + ")" : std::string(name);
}

}  // namespace client::daemon::server
