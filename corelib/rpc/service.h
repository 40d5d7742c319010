// What the generated server side of a schema (*.rpc.pb.h) is made of: each
// service's table of methods and the base its server overrides.
#pragma once

#include <functional>
#include <string_view>

#include "corelib/rpc/status.h"

namespace corelib::rpc {

// How a method's messages go: one each way, or a stream from the server,
// from the client, or both.
enum class CallKind { kUnary, kServerStream, kClientStream, kBidiStream };

// One method in its service's table.
struct MethodInfo {
  std::string_view name;  // "Info"
  std::string_view path;  // "/client.cli.CLI/Info"
  CallKind kind = CallKind::kUnary;
};

// What a server stream's handler sends each of its messages through: false
// once the call has ended or cannot take the message.
template <class T>
using Send = std::function<bool(const T&)>;

}  // namespace corelib::rpc
