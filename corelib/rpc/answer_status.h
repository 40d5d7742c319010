// The status a client call ends with when the server ended it: its
// grpc-status and grpc-message, a reset of its stream, or an answer that is
// not gRPC's, after gRPC's own mappings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/rpc/status.h"

namespace corelib::rpc::client_detail {

// The status of a stream the peer reset, after gRPC's mapping of HTTP/2
// error codes.
Status ResetStatus(uint32_t code);

// An answer whose :status is not 200, after gRPC's mapping of HTTP codes.
Status HttpStatus(int http);

// The status a server's grpc-status and grpc-message name, into *st; false
// when grpc-status is not a number (*st then says so).
bool GrpcStatus(std::string_view grpcStatus, std::string_view grpcMessage, Status* st);

}  // namespace corelib::rpc::client_detail
