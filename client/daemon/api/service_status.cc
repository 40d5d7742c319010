// Status, manager address, network, statistics and tunnel handlers.

#include "client/daemon/api/service.h"

namespace client::daemon::api {

grpc::Status Service::Info(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                           cli::InfoRes* /*reply*/) {
  return NotImplemented("Info");
}

grpc::Status Service::GetManagerHistory(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                        cli::ManagerAddrHistory* /*reply*/) {
  return NotImplemented("GetManagerHistory");
}

grpc::Status Service::SetManagerAddr(grpc::ServerContext* /*context*/, const cli::ManagerAddr* /*request*/,
                                     cli::Empty* /*reply*/) {
  return NotImplemented("SetManagerAddr");
}

grpc::Status Service::GetStats(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                               cli::Stats* /*reply*/) {
  return NotImplemented("GetStats");
}

grpc::Status Service::GetMySpace(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                 cli::Space_List* /*reply*/) {
  return NotImplemented("GetMySpace");
}

grpc::Status Service::ListNetworkAndServiceNodes(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                                 cli::NetworkServiceNode_List* /*reply*/) {
  return NotImplemented("ListNetworkAndServiceNodes");
}

grpc::Status Service::SelectNetwork(grpc::ServerContext* /*context*/, const cli::Network_Name* /*request*/,
                                    cli::Empty* /*reply*/) {
  return NotImplemented("SelectNetwork");
}

grpc::Status Service::SelectServiceNode(grpc::ServerContext* /*context*/, const cli::ServiceNode_Name* /*request*/,
                                        cli::Empty* /*reply*/) {
  return NotImplemented("SelectServiceNode");
}

grpc::Status Service::ConnectTunnel(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                    cli::Empty* /*reply*/) {
  return NotImplemented("ConnectTunnel");
}

grpc::Status Service::DisconnectTunnel(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                       cli::Empty* /*reply*/) {
  return NotImplemented("DisconnectTunnel");
}

grpc::Status Service::MonitorTunnel(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                    grpc::ServerWriter<cli::InfoRes>* /*writer*/) {
  return NotImplemented("MonitorTunnel");
}

}  // namespace client::daemon::api
