/*
 * Makes one call and moves the list out of the response, or passes on the call's error.
 */
#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<google::protobuf::RepeatedPtrField<Space::Summary>> Handler::GetMySpace() {
  auto r = call(&stub::CLI::Stub::GetMySpace, Empty());
  if (!r.has_value()) return corelib::Fail(r.error());
  return std::move(*r->mutable_spaces());
}

}  // namespace client::cli::handler
