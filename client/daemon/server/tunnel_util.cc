#include "client/daemon/server/tunnel_util.h"

#include <array>
#include <string_view>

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
  // The C++ library has no names for its codes.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",           "Canceled",         "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",       "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",       "DataLoss",        "Unauthenticated"};
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "Code(" + std::to_string(code) + ")";
  return std::string(kNames[static_cast<size_t>(code)]);
}

}  // namespace client::daemon::server
