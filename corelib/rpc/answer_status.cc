/*
 * Maps the three ways a call can end, an HTTP/2 stream reset, a plain HTTP status or a grpc-status
 * value, to one gRPC Status.
 */
#include "corelib/rpc/answer_status.h"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include "corelib/rpc/wire.h"

namespace corelib::rpc::client_detail {

// Codes without a closer match become INTERNAL; the text keeps the nghttp2 name of the code in
// every case.
Status ResetStatus(uint32_t code) {
  const std::string text = fmt::format("stream reset by the server: {}", nghttp2_http2_strerror(code));
  switch (code) {
    case NGHTTP2_REFUSED_STREAM: return Status(StatusCode::UNAVAILABLE, text);
    case NGHTTP2_CANCEL: return Status(StatusCode::CANCELLED, text);
    case NGHTTP2_ENHANCE_YOUR_CALM: return Status(StatusCode::RESOURCE_EXHAUSTED, text);
    case NGHTTP2_INADEQUATE_SECURITY: return Status(StatusCode::PERMISSION_DENIED, text);
    default: return Status(StatusCode::INTERNAL, text);
  }
}

// Unlisted codes, such as 500, stay UNKNOWN.
Status HttpStatus(int http) {
  StatusCode code = StatusCode::UNKNOWN;
  switch (http) {
    case 400: code = StatusCode::INTERNAL; break;
    case 401: code = StatusCode::UNAUTHENTICATED; break;
    case 403: code = StatusCode::PERMISSION_DENIED; break;
    case 404: code = StatusCode::UNIMPLEMENTED; break;
    case 429:
    case 502:
    case 503:
    case 504: code = StatusCode::UNAVAILABLE; break;
    default: break;
  }
  return Status(code, fmt::format("unexpected HTTP status code {}", http));
}

// Returns false only for malformed text; *st is set either way. "17" is well formed but above the
// last known code, 16, so it returns true with UNKNOWN.
bool GrpcStatus(std::string_view grpcStatus, std::string_view grpcMessage, Status* st) {
  int code = 0;
  // One to three characters, so the value cannot pass 999 and the sum below cannot overflow.
  bool valid = !grpcStatus.empty() && grpcStatus.size() < 4;
  for (size_t i = 0; valid && i < grpcStatus.size(); ++i) {
    const char ch = grpcStatus[i];
    valid = ch >= '0' && ch <= '9';
    // For "14" the value goes from 1 to 14.
    code = code * 10 + (ch - '0');
  }
  if (!valid) {
    *st = Status(StatusCode::UNKNOWN, "the server sent a malformed grpc-status");
  } else if (code > static_cast<int>(StatusCode::UNAUTHENTICATED)) {
    // A code gRPC does not know is UNKNOWN, as gRPC's own clients take it.
    std::string text = PercentDecode(grpcMessage);
    *st = Status(StatusCode::UNKNOWN,
                 text.empty() ? fmt::format("the server sent an unknown grpc-status {}", code) : std::move(text));
  } else {
    *st = Status(static_cast<StatusCode>(code), PercentDecode(grpcMessage));
  }
  return valid;
}

}  // namespace corelib::rpc::client_detail
