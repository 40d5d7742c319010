/*
 * Makes the statuses for messages that fail to convert on the client, and recognises one of them
 * again.
 */
#include "corelib/rpc/stub.h"

namespace corelib::rpc {

namespace {
constexpr std::string_view kUnparsable = "the answer does not parse as the method's message";
}  // namespace

Status UnparsableAnswer() { return Status(StatusCode::INTERNAL, std::string(kUnparsable)); }

bool IsUnparsableAnswer(const Status& st) {
  // INTERNAL has other causes, so the text must match too.
  return st.error_code() == StatusCode::INTERNAL && st.error_message() == kUnparsable;
}

Status UnserializableRequest() { return Status(StatusCode::INTERNAL, "the request could not be serialized"); }

}  // namespace corelib::rpc
