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

Status CoreService::Info(const Call& /*call*/, const cli::Empty* /*request*/, cli::InfoRes* reply) {
  *reply = infoToProtoInfo(client::buildinfo::Version, core_->Info());
  return Status::OK;
}

Status CoreService::GetManagerHistory(const Call& /*call*/, const cli::Empty* /*request*/,
                                      cli::ManagerAddrHistory* reply) {
  for (const auto& addr : core_->GetManagerAddrHistory()) reply->add_addresses(addr);
  return Status::OK;
}

Status CoreService::SetManagerAddr(const Call& /*call*/, const cli::ManagerAddr* request, cli::Empty* /*reply*/) {
  if (request->address().empty()) return StatusFromErr(corelib::Err("the input manager address is empty"));
  return ReplyDone(core_->SetManagerAddr(request->address()));
}

Status CoreService::GetStats(const Call& /*call*/, const cli::Empty* /*request*/, cli::Stats* reply) {
  return ReplyWith(core_->GetStats(), reply, toProtoStats);
}

Status CoreService::GetMySpace(const Call& /*call*/, const cli::Empty* /*request*/, cli::Space_List* reply) {
  return ReplyWith(core_->GetMySpace(), reply, toProtoSpaces);
}

Status CoreService::ListNetworkAndServiceNodes(const Call& /*call*/, const cli::Empty* /*request*/,
                                               cli::NetworkServiceNode_List* reply) {
  return ReplyWith(core_->ListNetworkAndServiceNodes(), reply, [](const server::NetworkListing& l) {
    cli::NetworkServiceNode_List out;
    for (auto& e : toProtoNetworkList(l.networks, l.serviceNodes)) *out.add_list() = std::move(e);
    return out;
  });
}

Status CoreService::SelectNetwork(const Call& /*call*/, const cli::Network_Name* request, cli::Empty* /*reply*/) {
  if (auto bad = TooLong({{"network name", request->name(), kMaxNameBytes}})) return *bad;
  return ReplyDone(core_->SelectNetwork(request->name()));
}

Status CoreService::SelectServiceNode(const Call& /*call*/, const cli::ServiceNode_Name* request,
                                      cli::Empty* /*reply*/) {
  if (auto bad = TooLong({{"service node name", request->name(), kMaxNameBytes}})) return *bad;
  return ReplyDone(core_->SelectServiceNode(request->name()));
}

Status CoreService::ConnectTunnel(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->ConnectTunnel());
}

Status CoreService::DisconnectTunnel(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->DisconnectTunnel());
}

Status CoreService::MonitorTunnel(const Call& /*call*/, const cli::Empty* /*request*/, const Send<cli::InfoRes>& send) {
  // However many streams tick, the core's status is read about once a second.
  send(monitorStatus_.Get());
  return Status::OK;
}

}  // namespace client::daemon::api
