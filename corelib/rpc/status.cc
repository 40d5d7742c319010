/*
 * Defines the shared OK status and turns status codes into their text names by table lookup.
 */
#include "corelib/rpc/status.h"

#include <array>

namespace corelib::rpc {

const Status Status::OK;

std::string_view CodeName(StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",         "Canceled",     "Unknown",     "InvalidArgument",   "DeadlineExceeded",   "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // A negative code becomes a huge size_t, so one comparison rejects both ends; 4 gives
  // "DeadlineExceeded".
  const auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

}  // namespace corelib::rpc
