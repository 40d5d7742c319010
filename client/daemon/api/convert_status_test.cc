// The status conversions: the status order with what each status carries,
// network lists without empty networks, and the spaces.

#include "client/daemon/api/convert_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

namespace client::daemon::api {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;

// Each value but the id is fixed or built from the id, so an expected message can be written by
// hand: "a" gives "name-a". The traffic flag and the display names are set as well, so that a
// converter that let them through would not match.
mgr::Network_Info Net(const std::string& id, int64_t nodes) {
  mgr::Network_Info n;
  n.set_id(id);
  n.set_name("name-" + id);
  n.set_encryption("chacha20poly1305");
  n.set_tunnel_type("wireguard");
  n.add_proxy_cidrs("10.77.0.0/24");
  n.add_proxy_cidrs("10.88.0.0/16");
  // This count, not the length of the node list, is what makes a network empty here: "empty" has 0
  // but is paired with node e1.
  n.set_available_node_count(nodes);
  n.set_space_id("space-1");  // not passed on
  n.set_count_traffic(true);
  (*n.mutable_display_names())["en"] = "x";
  return n;
}

// The probe port, like the public address, has no place in the expected reply, where a node is its
// id and name only.
std::vector<mgr::ServiceNode_Info> Nodes(std::vector<std::string> ids) {
  std::vector<mgr::ServiceNode_Info> out;
  for (const auto& id : ids) {
    mgr::ServiceNode_Info n;
    n.set_id(id);
    n.set_name("node " + id);
    n.set_public_ip("198.51.100.1");  // not passed on
    n.set_probe_port(7007);
    out.push_back(n);
  }
  return out;
}

// The baseline of the status cases: a manager, a user and a selection, but no tunnel. Each case
// changes a fresh copy of it.
server::InfoResult Full() {
  server::InfoResult in;
  in.managerAddr = "manager.test:443";
  in.managerTls = true;
  in.subscriptionEnabled = true;
  in.username = "alice";
  in.networkName = "name-a";
  in.serviceName = "node a1";
  in.autoSelected = true;
  in.tunnelConnected = false;
  // The empty network stands in the middle with a node of its own. If only the network were
  // dropped and not its list, "b" would show e1 instead of b1.
  in.availableNetworks = {Net("a", 2), Net("empty", 0), Net("b", 1)};
  in.availableServiceNodes = {Nodes({"a1", "a2"}), Nodes({"e1"}), Nodes({"b1"})};
  return in;
}

TEST(ConvertInfo, StatusOrderAndWhatEachStatusCarries) {
  // manager says whether the address, TLS and subscription fields are expected; user says the same
  // of the user name, the selection and the networks.
  struct Case {
    std::string name;
    std::function<void(server::InfoResult&)> edit;
    cli::InfoRes_Status status;
    bool manager, user;
  };
  // The first two cases also raise the tunnel, so they prove that a missing manager or user
  // outranks a connected tunnel.
  const std::vector<Case> cases = {
      // The manager's fields go only with a manager: TLS is not shown here.
      {"no manager", [](auto& i) { i.managerAddr.clear(); i.tunnelConnected = true; },
       cli::InfoRes::STATUS_SELECT_MANAGER, false, false},
      // A session whose user name was not read yet counts as signed out.
      {"signed out", [](auto& i) { i.username.clear(); i.tunnelConnected = true; },
       cli::InfoRes::STATUS_LOGGED_OUT, true, false},
      {"signed in", [](auto&) {}, cli::InfoRes::STATUS_DISCONNECTED, true, true},
      {"tunnel up", [](auto& i) { i.tunnelConnected = true; }, cli::InfoRes::STATUS_CONNECTED, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::InfoResult in = Full();
    c.edit(in);
    const cli::InfoRes out = infoToProtoInfo("1.2.3-abc", in);
    EXPECT_EQ(out.version(), "1.2.3-abc");
    EXPECT_EQ(out.status(), c.status);
    EXPECT_EQ(out.manager_addr(), c.manager ? "manager.test:443" : "");
    // The input flags are true in every case, so a false here means the field was withheld, not
    // copied.
    EXPECT_EQ(out.manager_tls(), c.manager);
    EXPECT_EQ(out.subscription_enabled(), c.manager);
    EXPECT_EQ(out.username(), c.user ? "alice" : "");
    EXPECT_EQ(out.selected_network_name(), c.user ? "name-a" : "");
    EXPECT_EQ(out.selected_service_node_name(), c.user ? "node a1" : "");
    EXPECT_EQ(out.auto_selected(), c.user);
    // Three networks go in and two come out, since "empty" is dropped.
    EXPECT_EQ(out.available_networks_and_service_nodes_size(), c.user ? 2 : 0);
  }
}

TEST(ConvertInfo, NetworksWithoutNodesAreLeftOutWithTheirNodes) {
  const cli::InfoRes out = infoToProtoInfo("v", Full());
  // The size is asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(out.available_networks_and_service_nodes_size(), 2);

  cli::NetworkServiceNode_Info want;
  auto* net = want.mutable_network();
  net->set_id("a");
  net->set_name("name-a");
  net->set_encryption_algo("chacha20poly1305");
  net->set_encryption_protocol("wireguard");
  net->add_routed_networks("10.77.0.0/24");
  net->add_routed_networks("10.88.0.0/16");
  net->set_available_node_count(2);
  for (const char* id : {"a1", "a2"}) {
    auto* n = want.add_service_nodes();
    n->set_id(id);
    n->set_name(std::string("node ") + id);
  }
  // The whole message is compared, so a field passed on by mistake fails the test just as a
  // missing one does.
  EXPECT_TRUE(MessageDifferencer::Equals(out.available_networks_and_service_nodes(0), want))
      << out.available_networks_and_service_nodes(0).DebugString();

  // The network after the empty one keeps its own node list.
  const auto& b = out.available_networks_and_service_nodes(1);
  EXPECT_EQ(b.network().id(), "b");
  ASSERT_EQ(b.service_nodes_size(), 1);
  EXPECT_EQ(b.service_nodes(0).id(), "b1");
}

TEST(ConvertInfo, NodeListsShorterThanTheNetworksGiveNoNodes) {
  EXPECT_THAT(toProtoNetworkList({}, {}), ::testing::IsEmpty());
  // "b" claims 3 nodes but has no list at its position. It must stay, with no nodes, and the
  // missing list must not be read.
  const auto out = toProtoNetworkList({Net("a", 1), Net("b", 3)}, {Nodes({"a1"})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].service_nodes_size(), 1);
  EXPECT_EQ(out[1].network().id(), "b");
  EXPECT_EQ(out[1].service_nodes_size(), 0);
}

TEST(ConvertSpaces, FieldsInOrderWithoutTheCreator) {
  mgr::Space_Summary s;
  s.set_space_id("space-1");
  s.set_space_name("Demo");
  s.set_type("personal");
  s.set_creator_id("acc-9");
  s.set_num_users(3);
  s.set_num_networks(2);
  s.set_is_system(true);
  // The second summary is a default one: it must keep its position in the list and serialize to
  // nothing.
  const cli::Space_List out = toProtoSpaces({s, mgr::Space_Summary()});
  ASSERT_EQ(out.spaces_size(), 2);
  cli::Space_Summary want;
  want.set_space_id("space-1");
  want.set_space_name("Demo");
  want.set_type("personal");
  want.set_num_users(3);
  want.set_num_networks(2);
  want.set_is_system(true);
  EXPECT_TRUE(MessageDifferencer::Equals(out.spaces(0), want)) << out.spaces(0).DebugString();
  EXPECT_EQ(out.spaces(1).ByteSizeLong(), 0u);
  EXPECT_EQ(toProtoSpaces({}).spaces_size(), 0);
}

}  // namespace
}  // namespace client::daemon::api
