// Status, manager address, network, statistics and tunnel handlers: each
// calls one operation of the daemon core and converts its result
// (convert_status.h, convert_stats.h).

#include <fmt/format.h>

#include <chrono>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_stats.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

namespace {
const cli::Empty kEmpty;
}  // namespace

grpc::ServerUnaryReactor* Service::Info(grpc::CallbackServerContext* context, const cli::Empty* request,
                                        cli::InfoRes* reply) {
  return Unary("Info", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::InfoRes* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("Info");
    *reply = infoToProtoInfo(client::buildinfo::Version, core_->Info());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* Service::GetManagerHistory(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                     cli::ManagerAddrHistory* reply) {
  return Unary("GetManagerHistory", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::ManagerAddrHistory* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("GetManagerHistory");
    for (const auto& addr : core_->GetManagerAddrHistory()) reply->add_addresses(addr);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* Service::SetManagerAddr(grpc::CallbackServerContext* context, const cli::ManagerAddr* request,
                                                  cli::Empty* reply) {
  return Unary("SetManagerAddr", context, request, reply,
               [this](const Call&, const cli::ManagerAddr* request, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("SetManagerAddr");
    if (request->address().empty()) return StatusFromErr(corelib::Err("the input manager address is empty"));
    return ReplyDone(core_->SetManagerAddr(request->address()));
  });
}

grpc::ServerUnaryReactor* Service::GetStats(grpc::CallbackServerContext* context, const cli::Empty* request,
                                            cli::Stats* reply) {
  return Unary("GetStats", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Stats* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("GetStats");
    return ReplyWith(core_->GetStats(), reply, toProtoStats);
  });
}

grpc::ServerUnaryReactor* Service::GetMySpace(grpc::CallbackServerContext* context, const cli::Empty* request,
                                              cli::Space_List* reply) {
  return Unary("GetMySpace", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Space_List* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("GetMySpace");
    return ReplyWith(core_->GetMySpace(), reply, toProtoSpaces);
  });
}

grpc::ServerUnaryReactor* Service::ListNetworkAndServiceNodes(grpc::CallbackServerContext* context,
                                                              const cli::Empty* request, cli::NetworkServiceNode_List* reply) {
  return Unary("ListNetworkAndServiceNodes", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::NetworkServiceNode_List* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("ListNetworkAndServiceNodes");
    return ReplyWith(core_->ListNetworkAndServiceNodes(), reply, [](const server::NetworkListing& l) {
      cli::NetworkServiceNode_List out;
      for (auto& e : toProtoNetworkList(l.networks, l.serviceNodes)) *out.add_list() = std::move(e);
      return out;
    });
  });
}

grpc::ServerUnaryReactor* Service::SelectNetwork(grpc::CallbackServerContext* context, const cli::Network_Name* request,
                                                 cli::Empty* reply) {
  return Unary("SelectNetwork", context, request, reply,
               [this](const Call&, const cli::Network_Name* request, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("SelectNetwork");
    if (auto bad = TooLong({{"network name", request->name(), kMaxNameBytes}})) return *bad;
    return ReplyDone(core_->SelectNetwork(request->name()));
  });
}

grpc::ServerUnaryReactor* Service::SelectServiceNode(grpc::CallbackServerContext* context,
                                                     const cli::ServiceNode_Name* request, cli::Empty* reply) {
  return Unary("SelectServiceNode", context, request, reply,
               [this](const Call&, const cli::ServiceNode_Name* request, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("SelectServiceNode");
    if (auto bad = TooLong({{"service node name", request->name(), kMaxNameBytes}})) return *bad;
    return ReplyDone(core_->SelectServiceNode(request->name()));
  });
}

grpc::ServerUnaryReactor* Service::ConnectTunnel(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                 cli::Empty* reply) {
  return Unary("ConnectTunnel", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("ConnectTunnel");
    return ReplyDone(core_->ConnectTunnel());
  });
}

grpc::ServerUnaryReactor* Service::DisconnectTunnel(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                    cli::Empty* reply) {
  return Unary("DisconnectTunnel", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("DisconnectTunnel");
    return ReplyDone(core_->DisconnectTunnel());
  });
}

grpc::ServerWriteReactor<cli::InfoRes>* Service::MonitorTunnel(grpc::CallbackServerContext* context,
                                                               const cli::Empty* /*request*/) {
  if (core_ == nullptr) {
    return Stream<cli::InfoRes>("MonitorTunnel", context, &kEmpty, [](const Call&, const cli::Empty*, const Send<cli::InfoRes>&) {
      return NotImplemented("MonitorTunnel");
    }, Holds::kMonitor);
  }
  // However many streams tick, the core's status is read about once a second.
  return Ticking<cli::InfoRes>("MonitorTunnel", context, [this] { return monitorStatus_.Get(); },
                               std::chrono::seconds(1));
}

}  // namespace client::daemon::api
