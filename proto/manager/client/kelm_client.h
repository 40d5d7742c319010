#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "proto/manager/client/api.grpc.pb.h"

namespace manager::v25::client {

// The daemon's names for the generated client and server sides of the
// manager service.
using KelmClientClient = KelmClient::StubInterface;
using KelmClientServer = KelmClient::Service;

// A client whose calls go through `cc`, and so through its interceptors. The
// client does not own the connection's lifetime beyond sharing it.
inline std::unique_ptr<KelmClientClient> NewKelmClientClient(
    const std::shared_ptr<grpc::ChannelInterface>& cc) {
  return KelmClient::NewStub(cc);
}

}  // namespace manager::v25::client
