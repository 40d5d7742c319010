// The statistics conversion: times across the socket, the tunnel fields only
// with a network configuration, the WireGuard or SSH virtual addresses, and
// the access rule only when there is one.

#include "client/daemon/api/convert_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <memory>

#include "client/daemon/structs/structs.h"

namespace client::daemon::api {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using namespace std::chrono;

// The conversion has one special input, the clock's zero time point; the cases on both sides of it
// show that only the exact value is treated that way.
TEST(ConvertStats, ConnectionTimeInUnixSecondsAndTheZeroTimeAsNotConnected) {
  struct Case {
    system_clock::time_point at;
    int64_t want;
  };
  // In the second case 08:15:02.9 on 1 March 2026 loses its fraction and gives 1772352902. One
  // second after the zero point is an ordinary 1, and half a second before it becomes -1.
  const std::vector<Case> cases = {
      {system_clock::time_point{}, -62135596800},
      {sys_days{2026y / 3 / 1} + 8h + 15min + 2s + 900ms, 1772352902},
      {system_clock::time_point{} + 1s, 1},
      {system_clock::time_point{} - 500ms, -1},  // whole seconds round down
  };
  for (const auto& c : cases) EXPECT_EQ(toProtoConnectedSeconds(c.at), c.want);
}

// Fills the fields that don't depend on a tunnel and leaves both the connection time and the
// network configuration unset.
TEST(ConvertStats, WithoutTunnelOnlyTheSessionFields) {
  server::StatsResult in;
  in.PeerUnhealthy = true;  // ignored without a network configuration
  in.DisconnectReason = "service node offline";
  in.Reconnecting = true;
  in.HasSubscription = true;
  in.SubscriptionMethod = "stripe";
  in.SubscriptionType = "monthly";
  in.SubscriptionStart = "2026-01-01T00:00:00Z";
  in.SubscriptionEnd = "2027-01-01T00:00:00Z";
  // The values are positional: not unlimited, repeating, time 30 in unit 3, traffic 100 in unit 4,
  // and 55 used.
  in.AccessControl = std::make_shared<structs::AccessRule>(structs::AccessRule{false, true, 30, 3, 100, 4, 55});

  cli::Stats want;
  want.set_tunnel_connected(-62135596800);
  want.set_disconnect_reason("service node offline");
  want.set_reconnecting(true);
  want.set_has_subscription(true);
  want.set_subscription_method("stripe");
  want.set_subscription_type("monthly");
  want.set_subscription_start("2026-01-01T00:00:00Z");
  want.set_subscription_end("2027-01-01T00:00:00Z");
  auto* a = want.mutable_access();
  a->set_repeat(true);
  a->set_time_num(30);
  a->set_time_unit(3);
  a->set_traffic_num(100);
  a->set_traffic_unit(4);
  a->set_traffic_used(55);
  const cli::Stats out = toProtoStats(in);
  // Comparing whole messages also proves that `peer_unhealthy` stayed unset, since `want` doesn't
  // mention it.
  EXPECT_TRUE(MessageDifferencer::Equals(out, want)) << out.DebugString();

  // Signed out: no rule, so no access message at all.
  const cli::Stats bare = toProtoStats(server::StatsResult{});
  EXPECT_FALSE(bare.has_access());
  EXPECT_EQ(bare.tunnel_connected(), -62135596800);
  EXPECT_FALSE(bare.peer_unhealthy());
}

// Runs all four combinations of the two optional parts. Everything else is the same in each case,
// so only the virtual addresses may differ.
TEST(ConvertStats, TunnelFieldsFromTheWireGuardElseTheSshPart) {
  struct Case {
    std::string name;
    std::optional<structs::NetworkConfigWireGuard> wg;
    std::optional<structs::NetworkConfigSSH> ssh;
    std::string service, client;
  };
  // The two parts use different address ranges, 100.64 and 100.65, so the "both" case shows which
  // one was taken. In "neither", the endpoint and the routed networks must still arrive.
  const std::vector<Case> cases = {
      {"wireguard", structs::NetworkConfigWireGuard{"key", "100.64.0.1", "100.64.0.2"}, std::nullopt, "100.64.0.1",
       "100.64.0.2"},
      {"ssh", std::nullopt, structs::NetworkConfigSSH{"100.65.0.1", "100.65.0.2"}, "100.65.0.1", "100.65.0.2"},
      {"both", structs::NetworkConfigWireGuard{"key", "100.64.0.1", "100.64.0.2"},
       structs::NetworkConfigSSH{"100.65.0.1", "100.65.0.2"}, "100.64.0.1", "100.64.0.2"},
      {"neither", std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures inside the loop, which would otherwise all point to the same
    // lines.
    SCOPED_TRACE(c.name);
    auto conf = std::make_shared<structs::NetworkConfig>();
    conf->ServiceEndpoint = "10.99.1.2:51820";
    conf->ProxyCidrs = {"10.77.0.0/24", "10.88.0.0/16"};
    conf->Wireguard = c.wg;
    conf->SSH = c.ssh;
    server::StatsResult in;
    in.TunnelConnected = system_clock::time_point{} + 1772352902s;
    in.NetworkConf = conf;
    in.PeerUnhealthy = true;
    in.Transmit = 1234;
    in.Receive = 5678;
    const cli::Stats out = toProtoStats(in);
    EXPECT_EQ(out.tunnel_connected(), 1772352902);
    EXPECT_EQ(out.service_endpoint(), "10.99.1.2:51820");
    // The matcher checks order too, so the networks must come out as they were listed.
    EXPECT_THAT(out.routed_networks(), ElementsAre("10.77.0.0/24", "10.88.0.0/16"));
    EXPECT_TRUE(out.peer_unhealthy());
    EXPECT_EQ(out.service_virtual_ip(), c.service);
    EXPECT_EQ(out.client_virtual_ip(), c.client);
    EXPECT_EQ(out.transmit(), 1234);
    EXPECT_EQ(out.receive(), 5678);
    // A network configuration alone must not create an access message; that depends on the rule,
    // which is unset here.
    EXPECT_FALSE(out.has_access());
  }
}

}  // namespace
}  // namespace client::daemon::api
