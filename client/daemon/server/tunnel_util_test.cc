// The message-code texts, the status-code names and the conversion of the
// manager's online configuration.
#include <gtest/gtest.h>

#include "client/daemon/server/tunnel_util.h"
#include "client/daemon/structs/network_config.h"

namespace client::daemon::server {
namespace {

// The texts are compared byte for byte, so rewording one of these in disconnectReasonMsg means
// changing it here too.
TEST(TunnelTexts, MessageCodesAndTheFallback) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1, "Service node is currently unavailable."},
      {2, "Note: You lost permission to the connected network or service node."},
      {4, "The current user has exhausted the traffic quota."},
      {6, "Internal error happened, please retry or contact admin."},
      {9, "Too many devices are connected. Disconnect another device, or contact your administrator."},
      {11, "The network configuration changed; reconnect to pick up the new settings."},
      // No text of their own: the message code is any signed 64-bit value.
      {0, "Disconnected by server."},
      {12, "Disconnected by server."},
      {-1, "Disconnected by server."},
      {INT64_MAX, "Disconnected by server."},
  };
  // The code goes into the failure output because four rows expect the same fallback text and
  // could not be told apart by it.
  for (const auto& [code, text] : cases) EXPECT_EQ(disconnectReasonMsg(code), text) << code;
}

TEST(TunnelTexts, StatusCodeNames) {
  // 0 and 16 are the ends of the named range, 17 is the first number past it, and -3 takes the
  // branch that skips CodeName.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "OK"},          {1, "Canceled"},         {7, "PermissionDenied"}, {13, "Internal"},
      {14, "Unavailable"}, {16, "Unauthenticated"}, {17, "Code(17)"},        {-3, "Code(-3)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(grpcCodeName(code), name) << code;
}

TEST(ToNetworkConfig, CopiesWhatTheTunnelKeepsAndDropsTheRest) {
  ::manager::v25::client::Connection_Stream_OnlineConfig in;
  in.set_service_endpoint("192.0.2.7:51820");
  in.set_encryption("chacha20poly1305");
  in.set_tunnel_provider("wireguard");
  in.add_proxy_cidrs("10.1.0.0/16");
  in.add_proxy_cidrs("10.2.0.0/16");
  in.add_dns("10.1.0.53");
  in.add_proxy_domains("corp.test");
  in.set_segment("100.64.0.0/24");
  in.set_probe_port(7007);
  // The two ids and the proxy domain above have no field in NetworkConfig; they are set so that
  // the input carries more than is kept.
  in.set_service_node_id("node-1");
  in.set_network_id("net-1");
  // Calling mutable_wireguard() is what makes has_wireguard() true, even before a field is set.
  in.mutable_wireguard()->set_service_public_key("S+key=");
  in.mutable_wireguard()->set_service_virtual_ip("100.64.0.1");
  in.mutable_wireguard()->set_client_virtual_ip("100.64.0.2");

  structs::NetworkConfig want;
  want.ServiceEndpoint = "192.0.2.7:51820";
  want.Encryption = "chacha20poly1305";
  want.TunnelProvider = "wireguard";
  want.ProxyCidrs = {"10.1.0.0/16", "10.2.0.0/16"};
  want.Segment = "100.64.0.0/24";
  want.Dns = {"10.1.0.53"};
  // All three members are strings, so a swapped order would still compile; the different values,
  // .1 for the service and .2 for the client, expose it.
  want.Wireguard = structs::NetworkConfigWireGuard{"S+key=", "100.64.0.1", "100.64.0.2"};
  want.ProbePort = 7007;
  // The defaulted equality covers the optional parts too, so this also fails if SSH is filled
  // although the message has no SSH part.
  EXPECT_EQ(structs::ToNetworkConfig(in), want);

  // An SSH part keeps the overlay addresses only; both parts may be present.
  in.mutable_ssh()->set_service_virtual_ip("100.65.0.1");
  in.mutable_ssh()->set_client_virtual_ip("100.65.0.2");
  in.mutable_ssh()->set_service_public_key("ssh-ed25519 AAAA");
  want.SSH = structs::NetworkConfigSSH{"100.65.0.1", "100.65.0.2"};
  EXPECT_EQ(structs::ToNetworkConfig(in), want);

  // Without the parts in the message the optionals stay empty, rather than holding records of
  // empty strings.
  const structs::NetworkConfig empty = structs::ToNetworkConfig({});
  EXPECT_FALSE(empty.Wireguard.has_value());
  EXPECT_FALSE(empty.SSH.has_value());
}

}  // namespace
}  // namespace client::daemon::server
