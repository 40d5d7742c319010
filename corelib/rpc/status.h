// The outcome of a gRPC call as it crosses the wire: a code of gRPC's
// fifteen and a text. Kept apart from any gRPC implementation, so that both
// ends of the project's own protocol layer share it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corelib::rpc {

// gRPC's status codes, with the numbers of its protocol.
enum class StatusCode {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

// Why a TLS connect failed, for a caller that must tell a peer that speaks
// no TLS at all (plaintext may be worth a try) from one whose handshake
// failed (its certificate, its protocols: plaintext must never follow).
// kNone for every other status, an unreachable peer among them.
enum class TlsFailure { kNone, kNotTls, kHandshake };

class Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  Status(StatusCode code, std::string message, TlsFailure tls) : code_(code), message_(std::move(message)), tls_(tls) {}

  bool ok() const { return code_ == StatusCode::OK; }
  StatusCode error_code() const { return code_; }
  const std::string& error_message() const { return message_; }
  TlsFailure tls_failure() const { return tls_; }

  static const Status OK;

 private:
  StatusCode code_ = StatusCode::OK;
  std::string message_;
  TlsFailure tls_ = TlsFailure::kNone;
};

// The code's name as gRPC's texts write it ("DeadlineExceeded"); empty for
// a number outside the fifteen.
std::string_view CodeName(StatusCode code);

}  // namespace corelib::rpc
