/*
 * Turns an error into a record, from its text or from the error itself.
 */
#include "common/grpc_error.h"

namespace common {
namespace {

// Built on first use, then shared by later calls.
corelib::errors::Instance& Errors() {
  static corelib::errors::Instance instance("kelm");
  return instance;
}

}  // namespace

std::shared_ptr<corelib::errors::Error> DecodeGRPCError(const std::optional<corelib::Err>& err) {
  if (!err.has_value()) return nullptr;
  if (corelib::StatusCode(*err).has_value()) return Errors().FromErrorString(err->Message());
  return Errors().FromError(err);
}

}  // namespace common
