/*
 * Each method makes one daemon call: the list call unwraps its response, while the two selections
 * send the name as given and return callEmpty's Result.
 */
#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<google::protobuf::RepeatedPtrField<NetworkServiceNode::Info>> Handler::ListNetworkAndServiceNodes() {
  auto r = call(&stub::CLI::Stub::ListNetworkAndServiceNodes, Empty());
  if (!r.has_value()) return corelib::Fail(r.error());
  // The response is a local that ends here, so its list is moved out.
  return std::move(*r->mutable_list());
}

Result<void> Handler::SelectNetwork(const std::string& networkName) {
  Network::Name req;
  req.set_name(networkName);
  return callEmpty(&stub::CLI::Stub::SelectNetwork, req);
}

Result<void> Handler::SelectServiceNode(const std::string& serviceNodeName) {
  ServiceNode::Name req;
  req.set_name(serviceNodeName);
  return callEmpty(&stub::CLI::Stub::SelectServiceNode, req);
}

}  // namespace client::cli::handler
