// The manager's error record behind a failed manager call.
#pragma once

#include <memory>
#include <optional>

#include "corelib/base/err.h"
#include "corelib/errors/errors.h"

namespace common {

// Absent for no error. For an error that carries a gRPC status code, the
// text (the status message) is parsed as the manager's error record; any
// other error becomes a record as corelib::errors::Instance::FromError makes
// it. A text that is no record gives code "shared.system.internal".
std::shared_ptr<corelib::errors::Error> DecodeGRPCError(const std::optional<corelib::Err>& err);

}  // namespace common
