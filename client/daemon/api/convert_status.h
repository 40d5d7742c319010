// Conversions of the daemon core's status, network and space records into
// the control interface's messages.
#pragma once

#include <string_view>
#include <vector>

#include "client/daemon/server/server.h"
#include "client/proto/cli.pb.h"

namespace client::daemon::api {

namespace mgr = ::manager::v25::client;

// The status in order: no manager (1, version only), nobody signed in (2,
// with the manager's data), signed in (3, or 4 with a tunnel, with the
// selection and the network list). Status 0 is never given.
cli::InfoRes infoToProtoInfo(std::string_view version, const server::InfoResult& info);

// Networks with the service nodes at the same position; a network without
// available nodes is left out together with its nodes.
std::vector<cli::NetworkServiceNode_Info> toProtoNetworkList(
    const std::vector<mgr::Network_Info>& networks,
    const std::vector<std::vector<mgr::ServiceNode_Info>>& serviceNodes);

cli::Space_List toProtoSpaces(const std::vector<mgr::Space_Summary>& spaces);

}  // namespace client::daemon::api
