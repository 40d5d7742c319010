#include "corelib/rpc/stub.h"

namespace corelib::rpc {

Status UnparsableAnswer() { return Status(StatusCode::INTERNAL, "the answer does not parse as the method's message"); }

Status UnserializableRequest() { return Status(StatusCode::INTERNAL, "the request could not be serialized"); }

}  // namespace corelib::rpc
