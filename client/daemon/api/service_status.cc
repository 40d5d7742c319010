// Status, manager address, network, statistics and tunnel handlers: each
// calls one operation of the daemon core and converts its result
// (convert_status.h, convert_stats.h).

#include <fmt/format.h>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_stats.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

grpc::Status Service::Info(const Call& /*call*/, const cli::Empty* /*request*/, cli::InfoRes* reply) {
  if (core_ == nullptr) return NotImplemented("Info");
  *reply = infoToProtoInfo(client::buildinfo::Version, core_->Info());
  return grpc::Status::OK;
}

grpc::Status Service::GetManagerHistory(const Call& /*call*/, const cli::Empty* /*request*/,
                                        cli::ManagerAddrHistory* reply) {
  if (core_ == nullptr) return NotImplemented("GetManagerHistory");
  for (const auto& addr : core_->GetManagerAddrHistory()) reply->add_addresses(addr);
  return grpc::Status::OK;
}

grpc::Status Service::SetManagerAddr(const Call& /*call*/, const cli::ManagerAddr* request, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("SetManagerAddr");
  if (request->address().empty()) return StatusFromErr(corelib::Err("the input manager address is empty"));
  return ReplyDone(core_->SetManagerAddr(request->address()));
}

grpc::Status Service::GetStats(const Call& /*call*/, const cli::Empty* /*request*/, cli::Stats* reply) {
  if (core_ == nullptr) return NotImplemented("GetStats");
  return ReplyWith(core_->GetStats(), reply, toProtoStats);
}

grpc::Status Service::GetMySpace(const Call& /*call*/, const cli::Empty* /*request*/, cli::Space_List* reply) {
  if (core_ == nullptr) return NotImplemented("GetMySpace");
  return ReplyWith(core_->GetMySpace(), reply, toProtoSpaces);
}

grpc::Status Service::ListNetworkAndServiceNodes(const Call& /*call*/, const cli::Empty* /*request*/,
                                                 cli::NetworkServiceNode_List* reply) {
  if (core_ == nullptr) return NotImplemented("ListNetworkAndServiceNodes");
  return ReplyWith(core_->ListNetworkAndServiceNodes(), reply, [](const server::NetworkListing& l) {
    cli::NetworkServiceNode_List out;
    for (auto& e : toProtoNetworkList(l.networks, l.serviceNodes)) *out.add_list() = std::move(e);
    return out;
  });
}

grpc::Status Service::SelectNetwork(const Call& /*call*/, const cli::Network_Name* request, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("SelectNetwork");
  if (auto bad = TooLong({{"network name", request->name(), kMaxNameBytes}})) return *bad;
  return ReplyDone(core_->SelectNetwork(request->name()));
}

grpc::Status Service::SelectServiceNode(const Call& /*call*/, const cli::ServiceNode_Name* request,
                                        cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("SelectServiceNode");
  if (auto bad = TooLong({{"service node name", request->name(), kMaxNameBytes}})) return *bad;
  return ReplyDone(core_->SelectServiceNode(request->name()));
}

grpc::Status Service::ConnectTunnel(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("ConnectTunnel");
  return ReplyDone(core_->ConnectTunnel());
}

grpc::Status Service::DisconnectTunnel(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("DisconnectTunnel");
  return ReplyDone(core_->DisconnectTunnel());
}

grpc::Status Service::MonitorTunnel(const Call& /*call*/, cli::InfoRes* tick) {
  if (core_ == nullptr) return NotImplemented("MonitorTunnel");
  // However many streams tick, the core's status is read about once a second.
  *tick = monitorStatus_.Get();
  return grpc::Status::OK;
}

}  // namespace client::daemon::api
