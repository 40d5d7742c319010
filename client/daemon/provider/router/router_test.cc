// Runs inside the sandbox: a tunnel device `kelm_client` and a LAN device,
// both veth ends; what the router installs is read back with `ip`.
#include "client/daemon/provider/router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "client/daemon/config/config.h"
#include "corelib/config/loader.h"
#include "tests/lib/testlib.h"

namespace client::daemon::provider::router {
namespace {

using structs::KelmRouter;
using testlib::Exec;
using testlib::MustExec;

corelib::IPNet Net(const std::string& t) { return *corelib::IPNet::ParseCIDR(t); }
std::optional<corelib::IPAddr> Ip(const char* t) { return corelib::IPAddr::Parse(t); }
KelmRouter Via(const std::string& net, const std::string& dev = "kelm_client") { return KelmRouter{Net(net), dev}; }

using testlib::Has;

// The rules other than the kernel's own local/main/default ones.
std::string OurRules() {
  std::istringstream in(MustExec({"ip", "rule"}));
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("0:", 0) == 0 || line.rfind("32766:", 0) == 0 || line.rfind("32767:", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

// A table's routes; a table that was never filled reads as empty.
std::string Table(const char* t) {
  testlib::CommandResult r = Exec({"ip", "route", "show", "table", t});
  if (r.status != 0 && Has(r.output, "FIB table does not exist")) return "";
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// Where the kernel sends a packet to `ip` now: "dev ... " and so on.
std::string RouteTo(const std::string& ip) { return MustExec({"ip", "-o", "route", "get", ip}); }

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MustExec({"ip", "link", "add", "kelm_client", "type", "veth", "peer", "name", "kelm_peer"});
    MustExec({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    for (const char* l : {"kelm_client", "kelm_peer", "lan0", "lan0p"}) MustExec({"ip", "link", "set", l, "up"});
    MustExec({"ip", "addr", "add", "10.8.0.2/16", "dev", "kelm_client"});
    MustExec({"ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"});
    MustExec({"ip", "route", "add", "default", "via", "192.168.1.1"});
  }
  void TearDown() override {
    router_.reset();
    Exec({"ip", "link", "del", "kelm_client"});
    Exec({"ip", "link", "del", "lan0"});
    Exec({"ip", "link", "del", "kelm_down"});
    Exec({"ip", "route", "flush", "table", "51820"});
    for (int i = 0; i < 3; ++i) Exec({"ip", "rule", "del", "lookup", "51820"});
  }
  NetLink& Router() {
    if (!router_) router_ = InitNetLink([this] { dns_calls_++; });
    return *router_;
  }
  std::unique_ptr<NetLink> router_;
  std::atomic<int> dns_calls_{0};
  const std::vector<KelmRouter> gateway_{Via("10.8.0.1/32")};
};

TEST_F(RouterTest, RouteModeInstallsMainRoutesAndRemovesOnlyItsOwn) {
  // A gateway route that is already there is not ours and stays.
  MustExec({"ip", "route", "add", "10.8.0.1/32", "dev", "kelm_client"});
  auto r = Router().CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"),
                                      {Via("10.10.0.0/16"), Via("10.20.0.0/16")}, gateway_, "10.8.0.0/16");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Router().SystemType(), "route");
  std::string main = Table("main");
  EXPECT_TRUE(Has(main, "10.10.0.0/16 dev kelm_client")) << main;
  EXPECT_TRUE(Has(main, "10.20.0.0/16 dev kelm_client")) << main;
  EXPECT_EQ(OurRules(), "");
  EXPECT_EQ(Table("51820"), "");
  EXPECT_FALSE(Router().WatcherRunning());
  EXPECT_EQ(Router().ProxyRoutes().size(), 2u);

  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  main = Table("main");
  EXPECT_FALSE(Has(main, "10.10.0.0/16")) << main;
  EXPECT_FALSE(Has(main, "10.20.0.0/16")) << main;
  EXPECT_TRUE(Has(main, "10.8.0.1 dev kelm_client")) << main;

  // No proxy networks at all: the gateway route only.
  NetLink bare;
  ASSERT_TRUE(bare.DeleteRouteSystem().has_value()) << "a new router has nothing to delete";
  ASSERT_TRUE(bare.CreateRouteSystem(Ip("203.0.113.5"), Ip("203.0.113.5"), {}, gateway_, "").has_value());
  EXPECT_EQ(bare.SystemType(), "route");
  EXPECT_EQ(OurRules(), "");
}

TEST_F(RouterTest, RuleModeWorkedExampleAndPortChange) {
  // A LAN route inside the segment, reached through the LAN's gateway.
  MustExec({"ip", "route", "add", "10.8.5.0/24", "via", "192.168.1.1", "dev", "lan0"});
  MustExec({"ip", "rule", "add", "fwmark", "7926", "lookup", "main", "pref", "10000"});
  const std::vector<KelmRouter> proxies{Via("10.10.0.0/16"), Via("10.20.0.0/16")};
  auto r = Router().CreateRouteSystem(Ip("10.20.3.4"), Ip("198.51.100.7"), proxies, gateway_, "10.8.0.0/16");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Router().SystemType(), "rule");
  EXPECT_EQ(OurRules(),
            "10000:\tfrom all fwmark 0x1ef6 lookup main\n"
            "32762:\tfrom all to 10.20.3.4 lookup main\n"
            "32763:\tfrom all to 10.20.0.0/16 lookup 51820\n"
            "32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
  std::string t = Table("51820");
  EXPECT_TRUE(Has(t, "default dev kelm_client")) << t;
  EXPECT_TRUE(Has(t, "192.168.1.0/24 dev lan0 scope link src 192.168.1.2")) << t;
  EXPECT_TRUE(Has(t, "10.8.5.0/24 via 192.168.1.1 dev lan0")) << t;
  EXPECT_TRUE(Has(t, "10.8.0.0/16 dev kelm_client scope link src 10.8.0.2")) << t;
  EXPECT_TRUE(Has(Table("main"), "10.8.0.1 dev kelm_client"));
  EXPECT_FALSE(Has(Table("main"), "10.10.0.0/16")) << "rule mode puts no proxy route in main";
  EXPECT_TRUE(Router().WatcherRunning());

  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  EXPECT_FALSE(Router().WatcherRunning());
  EXPECT_EQ(OurRules(), "10000:\tfrom all fwmark 0x1ef6 lookup main\n");
  EXPECT_EQ(Table("51820"), "");
  EXPECT_FALSE(Has(Table("main"), "10.8.0.1 dev kelm_client"));
  EXPECT_TRUE(Has(MustExec({"ip", "rule"}), "32766:\tfrom all lookup main"));

  // The rebuild after a port change numbers from the top again: the
  // tear-down freed every number.
  r = Router().CreateRouteSystem(Ip("10.20.3.4"), Ip("198.51.100.7"), proxies, gateway_, "10.8.0.0/16");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(OurRules(),
            "10000:\tfrom all fwmark 0x1ef6 lookup main\n"
            "32762:\tfrom all to 10.20.3.4 lookup main\n"
            "32763:\tfrom all to 10.20.0.0/16 lookup 51820\n"
            "32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  MustExec({"ip", "rule", "del", "pref", "10000"});
}

TEST_F(RouterTest, BypassRulesForManagerAndNode) {
  struct Case {
    const char *manager, *node;
    std::vector<std::string> bypass;  // the /32s sent to main
  };
  const std::vector<Case> cases = {
      {"10.20.3.4", "10.20.3.4", {"10.20.3.4"}},                 // one rule for equal addresses
      {"10.20.3.4", "10.10.9.9", {"10.10.9.9", "10.20.3.4"}},    // both inside
      {"203.0.113.5", "10.10.9.9", {"10.10.9.9"}},               // only the node inside
  };
  for (const Case& c : cases) {
    NetLink router;
    auto r = router.CreateRouteSystem(Ip(c.manager), Ip(c.node), {Via("10.10.0.0/16"), Via("10.20.0.0/16")},
                                      gateway_, "");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::string rules = OurRules();
    EXPECT_EQ(router.LocalRules().size(), c.bypass.size()) << rules;
    for (const std::string& b : c.bypass) EXPECT_TRUE(Has(rules, "to " + b + " lookup main")) << rules;
    // Bypass rules sit below (ahead of) the proxy rules.
    for (const auto& [key, rule] : router.LocalRules()) EXPECT_LT(*rule.priority, 32763) << key;
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
    EXPECT_EQ(OurRules(), "");
  }
}

TEST_F(RouterTest, AddManagerIP) {
  // Route mode: nothing for an address outside the tunnel's routes; one
  // inside a routed network's main-table route keeps its own route.
  {
    NetLink router;
    ASSERT_TRUE(router.CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_, "")
                    .has_value());
    ASSERT_TRUE(router.AddManagerIP(Ip("203.0.113.9")).has_value());
    EXPECT_EQ(OurRules(), "");
    ASSERT_TRUE(router.AddManagerIP(Ip("10.10.1.1")).has_value());
    EXPECT_EQ(OurRules(), "32764:\tfrom all to 10.10.1.1 lookup 51820\n");
    EXPECT_TRUE(Has(RouteTo("10.10.1.1"), "via 192.168.1.1 dev lan0")) << RouteTo("10.10.1.1");
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
    EXPECT_EQ(OurRules(), "");
  }
  ASSERT_TRUE(Router().CreateRouteSystem(Ip("10.10.3.4"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_, "")
                  .has_value());
  EXPECT_EQ(OurRules(), "32763:\tfrom all to 10.10.3.4 lookup main\n32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
  ASSERT_TRUE(Router().AddManagerIP(Ip("10.10.3.4")).has_value());  // has one already
  EXPECT_EQ(OurRules(), "32763:\tfrom all to 10.10.3.4 lookup main\n32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
  // The manager moved: its new address gets the rule, the old one follows
  // the tunnel again, and its number is handed out again.
  ASSERT_TRUE(Router().AddManagerIP(Ip("10.10.7.7")).has_value());
  EXPECT_EQ(OurRules(), "32762:\tfrom all to 10.10.7.7 lookup main\n32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
  EXPECT_TRUE(Has(RouteTo("10.10.3.4"), "dev kelm_client")) << RouteTo("10.10.3.4");
  ASSERT_TRUE(Router().AddManagerIP(Ip("203.0.113.5")).has_value());  // outside: no rule of its own
  EXPECT_EQ(OurRules(), "32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
  ASSERT_TRUE(Router().AddManagerIP(Ip("10.10.8.8")).has_value());
  EXPECT_EQ(OurRules(), "32763:\tfrom all to 10.10.8.8 lookup main\n32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  EXPECT_EQ(OurRules(), "");
}

// A manager that moves away from what the routes kept outside the tunnel
// for it: its pin or bypass rule goes with it, and the crash record of the
// rule too; an address that is the node's as well keeps its rule.
TEST_F(RouterTest, ManagerMovedAwayLeavesNothingKeptForItsOldAddress) {
  ASSERT_TRUE(config::GetLinuxClientConfig().has_value());
  auto recordedRules = [] {
    auto loader = corelib::config::Loader<config::LinuxClientConfig>::Init(
        "client.conf", corelib::config::FileTypeYAML, {std::string(config::configDir)});
    EXPECT_TRUE(loader.has_value());
    return loader.has_value() ? (*loader)->Get().LocalRules.size() : size_t{0};
  };
  // Route mode: the manager inside the segment is pinned; once it has moved
  // outside, its old address goes through the tunnel like the rest.
  {
    NetLink router;
    ASSERT_TRUE(router.CreateRouteSystem(Ip("10.8.3.4"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_,
                                         "10.8.0.0/16")
                    .has_value());
    ASSERT_EQ(router.Pins().size(), 1u);
    ASSERT_TRUE(router.AddManagerIP(Ip("203.0.113.5")).has_value());
    EXPECT_TRUE(router.Pins().empty());
    EXPECT_EQ(OurRules(), "");
    EXPECT_EQ(Table("51820"), "");
    EXPECT_TRUE(Has(RouteTo("10.8.3.4"), "dev kelm_client")) << RouteTo("10.8.3.4");
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
  }
  // Rule mode: the bypass rule and its crash record go.
  {
    NetLink router;
    ASSERT_TRUE(
        router.CreateRouteSystem(Ip("10.10.3.4"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_, "").has_value());
    EXPECT_EQ(recordedRules(), 1u);
    ASSERT_TRUE(router.AddManagerIP(Ip("10.10.7.7")).has_value());
    EXPECT_EQ(router.LocalRules().size(), 1u);
    EXPECT_EQ(recordedRules(), 1u);
    EXPECT_EQ(OurRules(), "32762:\tfrom all to 10.10.7.7 lookup main\n32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
    EXPECT_EQ(recordedRules(), 0u);
  }
  // The manager shared the node's address: the node still needs the rule.
  {
    NetLink router;
    ASSERT_TRUE(
        router.CreateRouteSystem(Ip("10.10.3.4"), Ip("10.10.3.4"), {Via("10.10.0.0/16")}, gateway_, "").has_value());
    ASSERT_TRUE(router.AddManagerIP(Ip("203.0.113.5")).has_value());
    EXPECT_EQ(OurRules(), "32763:\tfrom all to 10.10.3.4 lookup main\n32764:\tfrom all to 10.10.0.0/16 lookup 51820\n");
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
  }
}

// The rules and pins are IPv4 only: an IPv6 manager or node that a route of
// the tunnel would take is refused, before anything is installed or when a
// moved manager meets such a route.
TEST_F(RouterTest, IPv6ManagerOrNodeInsideTheTunnelIsRefused) {
  struct Case {
    const char *manager, *node, *err;
  };
  const Case cases[] = {
      {"fd00::5", "2001:db8::7",
       "the manager's address fd00::5 lies inside the tunnel's route fd00::/16, and an IPv6 address cannot be kept "
       "outside the tunnel"},
      {"2001:db8::7", "fd00::6",
       "the service node's address fd00::6 lies inside the tunnel's route fd00::/16, and an IPv6 address cannot be "
       "kept outside the tunnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    NetLink router;
    auto r = router.CreateRouteSystem(Ip(c.manager), Ip(c.node), {Via("fd00::/16")}, gateway_, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_FALSE(Has(MustExec({"ip", "-6", "route"}), "fd00::/16"));
    EXPECT_FALSE(Has(Table("main"), "10.8.0.1"));
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
  }
  // Outside the routed networks both are left alone; a manager that moves
  // into one is refused.
  NetLink router;
  ASSERT_TRUE(router.CreateRouteSystem(Ip("2001:db8::7"), Ip("2001:db8::8"), {Via("fd00::/16")}, gateway_, "")
                  .has_value());
  EXPECT_TRUE(Has(MustExec({"ip", "-6", "route"}), "fd00::/16 dev kelm_client"));
  auto moved = router.AddManagerIP(Ip("fd00::9"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Message(),
            "the manager's address fd00::9 lies inside the tunnel's route fd00::/16, and an IPv6 address cannot be "
            "kept outside the tunnel");
  ASSERT_TRUE(router.DeleteRouteSystem().has_value());
}

// The tunnel device holds 10.8.0.2/16, so the main table routes the whole
// segment 10.8.0.0/16 into it. A manager or node address there keeps the
// route it had outside the tunnel, in either mode, and gets it back when the
// routes go; an address outside the tunnel's routes gets nothing.
TEST_F(RouterTest, ManagerAndNodeInsideTheSegmentKeepTheirOwnRoute) {
  struct Case {
    const char* name;
    std::vector<KelmRouter> proxies;
    const char* manager;
    const char* node;
    std::string segment;
    std::string rules;    // ours, after the build
    std::string pinned;   // in table 51820
    std::string mode;
  };
  // The second segment, 192.168.1.0/25, lies inside the LAN the node is on.
  MustExec({"ip", "addr", "add", "192.168.1.100/25", "dev", "kelm_client"});
  const std::vector<Case> cases = {
      {"route mode, manager inside the segment",
       {Via("10.10.0.0/16")},
       "10.8.3.4",
       "198.51.100.7",
       "10.8.0.0/16",
       "32764:\tfrom all to 10.8.3.4 lookup 51820\n",
       "10.8.3.4 via 192.168.1.1 dev lan0",
       "route"},
      {"route mode, node on the LAN the segment lies in",
       {Via("10.10.0.0/16")},
       "203.0.113.5",
       "192.168.1.7",
       "192.168.1.0/25",
       "32764:\tfrom all to 192.168.1.7 lookup 51820\n",
       "192.168.1.7 dev lan0 scope link src 192.168.1.2",
       "route"},
      {"rule mode, manager inside the segment and every network routed",
       {Via("0.0.0.0/0")},
       "10.8.3.4",
       "198.51.100.7",
       "10.8.0.0/16",
       "32762:\tfrom all to 198.51.100.7 lookup main\n"
       "32763:\tfrom all to 10.8.3.4 lookup 51820\n"
       "32764:\tfrom all lookup 51820\n",
       "10.8.3.4 via 192.168.1.1 dev lan0",
       "rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetLink router;
    auto r = router.CreateRouteSystem(Ip(c.manager), Ip(c.node), c.proxies, gateway_, c.segment);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(router.SystemType(), c.mode);
    EXPECT_EQ(OurRules(), c.rules);
    EXPECT_EQ(router.Pins().size(), 1u);
    for (const char* ip : {c.manager, c.node}) {
      EXPECT_FALSE(Has(RouteTo(ip), "dev kelm_client")) << ip << ": " << RouteTo(ip);
    }
    std::string t = Table("51820");
    EXPECT_TRUE(Has(t, c.pinned)) << t;
    EXPECT_TRUE(Has(RouteTo("10.8.77.1"), "dev kelm_client")) << "the rest of the segment stays in the tunnel";
    EXPECT_TRUE(Has(RouteTo("192.168.1.9"), "dev kelm_client"));
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
    EXPECT_EQ(OurRules(), "");
    EXPECT_EQ(Table("51820"), "");
    EXPECT_TRUE(router.Pins().empty());
  }

  MustExec({"ip", "addr", "del", "192.168.1.100/25", "dev", "kelm_client"});

  // A manager that only the tunnel's route reaches cannot be kept outside
  // it: the build is refused and leaves nothing.
  MustExec({"ip", "route", "del", "default"});
  {
    NetLink router;
    auto r = router.CreateRouteSystem(Ip("10.8.3.4"), Ip("203.0.113.5"), {Via("10.10.0.0/16")}, gateway_,
                                      "10.8.0.0/16");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "the manager's address 10.8.3.4 lies inside the tunnel's route 10.8.0.0/16, and this machine has no "
              "route of its own to keep it outside the tunnel");
    EXPECT_EQ(OurRules(), "");
    EXPECT_FALSE(Has(Table("main"), "10.10.0.0/16"));
    EXPECT_FALSE(Has(Table("main"), "10.8.0.1 "));
  }
  MustExec({"ip", "route", "add", "default", "via", "192.168.1.1"});

  // A new manager inside the segment while the routes stand.
  ASSERT_TRUE(Router().CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_,
                                         "10.8.0.0/16")
                  .has_value());
  EXPECT_EQ(OurRules(), "");
  ASSERT_TRUE(Router().AddManagerIP(Ip("10.8.9.9")).has_value());
  EXPECT_EQ(OurRules(), "32764:\tfrom all to 10.8.9.9 lookup 51820\n");
  EXPECT_TRUE(Has(RouteTo("10.8.9.9"), "via 192.168.1.1 dev lan0")) << RouteTo("10.8.9.9");
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  EXPECT_EQ(OurRules(), "");
}

// What the router installs beyond routes through its own device is in the
// configuration file's crash records from before it exists until it is gone.
TEST_F(RouterTest, PolicyRoutingIsRecordedForCrashRecovery) {
  ASSERT_TRUE(config::GetLinuxClientConfig().has_value());
  auto stored = [] {
    auto loader = corelib::config::Loader<config::LinuxClientConfig>::Init(
        "client.conf", corelib::config::FileTypeYAML, {std::string(config::configDir)});
    EXPECT_TRUE(loader.has_value());
    return loader.has_value() ? (*loader)->Get() : config::LinuxClientConfig{};
  };
  // Route mode without pins touches no table and no rule.
  ASSERT_TRUE(Router().CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_,
                                         "")
                  .has_value());
  EXPECT_EQ(stored().KelmTableID, 0);
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());

  // Rule mode with a bypass rule for the node and a pin for the manager.
  ASSERT_TRUE(
      Router().CreateRouteSystem(Ip("10.8.3.4"), Ip("10.20.3.4"), {Via("10.20.0.0/16")}, gateway_, "10.8.0.0/16")
          .has_value());
  config::LinuxClientConfig conf = stored();
  EXPECT_EQ(conf.KelmTableID, 51820);
  ASSERT_EQ(conf.LocalRules.size(), 1u);
  EXPECT_EQ(conf.LocalRules[0], (config::RuleConfig{254, *Router().LocalRules().at("10.20.3.4/32").priority}));
  ASSERT_TRUE(Router().AddManagerIP(Ip("10.20.7.7")).has_value());
  EXPECT_EQ(stored().LocalRules.size(), 2u);
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  conf = stored();
  EXPECT_EQ(conf.KelmTableID, 0);
  EXPECT_TRUE(conf.LocalRules.empty());
}

TEST_F(RouterTest, RefusalsBeforeAnythingIsInstalled) {
  MustExec({"ip", "route", "add", "172.20.0.0/16", "dev", "lan0"});
  struct Case {
    std::vector<KelmRouter> proxies;
    std::vector<KelmRouter> gateways;
    std::string segment;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{Via("10.10.0.0/16")},
       {Via("192.168.1.9/32")},
       "192.168.1.0/24",
       "local route 192.168.1.0/24 on lan0 is exactly as specific as the virtual network segment 192.168.1.0/24: "
       "which one wins is undefined by routing, so this connection is refused rather than left to chance. Renumber "
       "the local network, or have the deployment choose a different segment"},
      {{Via("fd00::/8"), Via("10.10.0.0/16")}, {Via("10.8.0.1/32")}, "", "not an ipv4 address: fd00::/8"},
      {{Via("10.10.0.0/16")}, {Via("10.8.0.1/32", "nope0")}, "", "Link not found"},
  };
  for (const Case& c : cases) {
    NetLink router;
    auto r = router.CreateRouteSystem(Ip("203.0.113.5"), Ip("10.10.1.1"), c.proxies, c.gateways, c.segment);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(OurRules(), "");
    EXPECT_FALSE(Has(Table("main"), "10.10.0.0/16"));
    EXPECT_FALSE(Has(Table("main"), "10.8.0.1"));
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
  }
  // The same segment on the tunnel device itself, and a broader local route,
  // are accepted.
  NetLink router;
  ASSERT_TRUE(router.CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_,
                                       "172.20.5.0/24")
                  .has_value());
  ASSERT_TRUE(router.DeleteRouteSystem().has_value());
  NetLink own;
  ASSERT_TRUE(
      own.CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_, "10.8.0.0/16")
          .has_value());
  ASSERT_TRUE(own.DeleteRouteSystem().has_value());
}

TEST_F(RouterTest, FailedStepsUnwind) {
  // Routes through a device that is down are refused by the kernel.
  MustExec({"ip", "link", "add", "kelm_down", "type", "veth", "peer", "name", "kelm_down_p"});
  // A second gateway route fails: the first one goes again.
  {
    NetLink router;
    auto r = router.CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"), {Via("10.10.0.0/16")},
                                      {Via("10.8.0.1/32"), Via("10.9.0.1/32", "kelm_down")}, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(corelib::IsErrno(r.error(), ENETDOWN)) << r.error().Message();
    EXPECT_FALSE(Has(Table("main"), "10.8.0.1"));
    EXPECT_TRUE(router.ProxyRoutes().empty());
  }
  // Route mode, the second proxy route fails: the gateway and first proxy go.
  {
    NetLink router;
    auto r = router.CreateRouteSystem(Ip("203.0.113.5"), Ip("198.51.100.7"),
                                      {Via("10.10.0.0/16"), Via("10.20.0.0/16", "kelm_down")}, gateway_, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(corelib::IsErrno(r.error(), ENETDOWN)) << r.error().Message();
    std::string main = Table("main");
    EXPECT_FALSE(Has(main, "10.8.0.1")) << main;
    EXPECT_FALSE(Has(main, "10.10.0.0/16")) << main;
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
  }
  // Rule mode, the default route fails: the gateway route goes, no rules.
  {
    NetLink router;
    auto r = router.CreateRouteSystem(Ip("10.20.3.4"), Ip("198.51.100.7"), {Via("10.20.0.0/16", "kelm_down")},
                                      gateway_, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Has(r.error().Message(), "add default route failed: ")) << r.error().Message();
    EXPECT_FALSE(Has(Table("main"), "10.8.0.1"));
    EXPECT_EQ(OurRules(), "");
    ASSERT_TRUE(router.DeleteRouteSystem().has_value());
    EXPECT_EQ(Table("51820"), "");
  }
}

// Every priority from 32764 down to 10001 handed out, then the counter
// refuses: first for the bypass rule, then for a proxy rule. Unset
// priorities must never turn into a deletion of someone else's rule.
TEST_F(RouterTest, RuleCounterStopsAboveTheBypassRule) {
  MustExec({"ip", "rule", "add", "fwmark", "7926", "lookup", "main", "pref", "10000"});
  const int kAvailable = 32764 - dnsBypassPriority;  // 22764
  std::vector<KelmRouter> proxies;
  for (int i = 0; i < kAvailable; ++i) {
    proxies.push_back(Via(fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256)));
  }
  auto r = Router().CreateRouteSystem(Ip("10.100.0.9"), Ip("198.51.100.7"), proxies, gateway_, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no rule priority left above the DNS bypass rule at 10000");
  EXPECT_EQ(OurRules(), "10000:\tfrom all fwmark 0x1ef6 lookup main\n") << "proxy rules unwound";
  EXPECT_FALSE(Has(Table("main"), "10.8.0.1"));
  EXPECT_EQ(Router().Priority(), dnsBypassPriority + 1);

  // The bypass rule never got a priority: tearing down must leave the DNS
  // bypass and main rules alone.
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  std::string rules = MustExec({"ip", "rule"});
  EXPECT_TRUE(Has(rules, "10000:\tfrom all fwmark 0x1ef6 lookup main")) << rules;
  EXPECT_TRUE(Has(rules, "32766:\tfrom all lookup main")) << rules;

  // Nothing of the failed build is left: the next one numbers from the top.
  r = Router().CreateRouteSystem(Ip("10.100.0.9"), Ip("198.51.100.7"), {proxies[0]}, gateway_, "");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(OurRules(),
            "10000:\tfrom all fwmark 0x1ef6 lookup main\n"
            "32763:\tfrom all to 10.100.0.9 lookup main\n"
            "32764:\tfrom all to 10.100.0.0/24 lookup 51820\n");
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  EXPECT_TRUE(Has(MustExec({"ip", "rule"}), "32766:\tfrom all lookup main"));
  MustExec({"ip", "rule", "del", "pref", "10000"});
}

// Every port change of a rule-mode tunnel tears its routes down and builds
// them again on the same router, each build taking eight numbers (six proxy
// rules, a bypass rule, a pin): thousands of them in a long-lived tunnel stay
// within the 22,764 numbers, and the last build is numbered as the first.
TEST_F(RouterTest, ThousandsOfRebuildsInRuleModeStayWithinThePriorities) {
  std::vector<KelmRouter> proxies;
  for (int i = 0; i < 6; ++i) proxies.push_back(Via(fmt::format("10.{}.0.0/16", 20 + i)));
  auto build = [&] { return Router().CreateRouteSystem(Ip("10.8.3.4"), Ip("10.20.3.4"), proxies, gateway_, "10.8.0.0/16"); };
  ASSERT_TRUE(build().has_value());
  const std::string first = OurRules();
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 8) << first;
  constexpr int kMoves = 3000;  // 24,000 numbers without reuse
  for (int i = 0; i < kMoves; ++i) {
    ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
    auto r = build();
    ASSERT_TRUE(r.has_value()) << "move " << i << ": " << r.error().Message();
  }
  EXPECT_EQ(OurRules(), first);
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  EXPECT_EQ(OurRules(), "");
}

TEST_F(RouterTest, WatcherMirrorsNewLocalNetworks) {
  ASSERT_TRUE(Router().CreateRouteSystem(Ip("10.10.3.4"), Ip("198.51.100.7"), {Via("10.10.0.0/16")}, gateway_,
                                         "10.8.0.0/16")
                  .has_value());
  ASSERT_TRUE(Router().WatcherRunning());
  const int before = dns_calls_.load();

  MustExec({"ip", "addr", "add", "172.30.0.2/24", "dev", "lan0"});
  EXPECT_TRUE(testlib::WaitUntil([] { return Has(Table("51820"), "172.30.0.0/24 dev lan0 scope link src 172.30.0.2"); }, std::chrono::seconds(10)))
      << Table("51820");
  EXPECT_TRUE(testlib::WaitUntil([&] { return dns_calls_.load() == before + 2; }, std::chrono::seconds(10))) << dns_calls_.load();

  // Other route changes are ignored.
  MustExec({"ip", "route", "add", "10.77.0.0/16", "via", "192.168.1.1"});
  MustExec({"ip", "route", "del", "10.77.0.0/16"});

  // A removed address: one refresh and nothing else.
  MustExec({"ip", "addr", "del", "172.30.0.2/24", "dev", "lan0"});
  EXPECT_TRUE(testlib::WaitUntil([&] { return dns_calls_.load() == before + 3; }, std::chrono::seconds(10))) << dns_calls_.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dns_calls_.load(), before + 3);

  // Tearing down drops the copy with the rest of the table.
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  EXPECT_FALSE(Router().WatcherRunning());
  EXPECT_EQ(Table("51820"), "");
  MustExec({"ip", "addr", "add", "172.31.0.2/24", "dev", "lan0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dns_calls_.load(), before + 3) << "no watcher after tear-down";
  EXPECT_EQ(Table("51820"), "");
}

// The manager's and the node's pins follow the main table when the uplink
// they were copied from goes, in route mode and in rule mode; with no way
// out at all they stay unreachable and never fall into the tunnel.
TEST_F(RouterTest, PinsFollowTheMainTable) {
  MustExec({"ip", "link", "add", "lan1", "type", "veth", "peer", "name", "lan1p"});
  for (const char* l : {"lan1", "lan1p"}) MustExec({"ip", "link", "set", l, "up"});
  const char* manager = "10.8.3.4";
  const char* node = "10.8.5.5";
  auto home = [] {
    if (Exec({"ip", "link", "show", "lan0"}).status != 0) {
      MustExec({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
      for (const char* l : {"lan0", "lan0p"}) MustExec({"ip", "link", "set", l, "up"});
    }
    MustExec({"ip", "link", "set", "lan0", "up"});
    Exec({"ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"});
    Exec({"ip", "addr", "flush", "dev", "lan1"});
    Exec({"ip", "route", "del", "default"});
    Exec({"ip", "route", "del", "default"});
    MustExec({"ip", "route", "add", "default", "via", "192.168.1.1", "metric", "100"});
  };
  auto joinLan1 = [] {
    MustExec({"ip", "addr", "add", "192.168.2.2/24", "dev", "lan1"});
    MustExec({"ip", "route", "add", "default", "via", "192.168.2.1", "metric", "50"});
  };
  struct Move {
    const char* name;
    std::function<void()> loseLan0;
    bool noWayOut;  // nothing but the tunnel is left until lan1 comes
  };
  const std::vector<Move> moves = {
      {"address flushed", [] { MustExec({"ip", "addr", "flush", "dev", "lan0"}); }, true},
      {"link deleted", [] { MustExec({"ip", "link", "del", "lan0"}); }, true},
      {"link down", [] { MustExec({"ip", "link", "set", "lan0", "down"}); }, true},
      {"old default deleted", [] { MustExec({"ip", "route", "del", "default", "via", "192.168.1.1"}); }, true},
      {"a better default", [] {}, false},
  };
  // Waits until a packet to ip goes `want` (empty: nowhere), never into
  // the tunnel on the way.
  auto waitFor = [&](const std::string& ip, const std::string& want) {
    std::string where;
    bool leaked = false;
    const bool ok = testlib::WaitUntil(
        [&] {
          testlib::CommandResult r = Exec({"ip", "-o", "route", "get", ip});
          where = r.output;
          if (Has(where, "kelm_client")) leaked = true;
          return leaked || (want.empty() ? r.status != 0 : (r.status == 0 && Has(where, want)));
        },
        std::chrono::seconds(10));
    EXPECT_FALSE(leaked) << ip << ": " << where;
    EXPECT_TRUE(ok) << ip << ": " << where;
  };
  for (const auto& proxies : {std::vector<KelmRouter>{Via("10.10.0.0/16")}, std::vector<KelmRouter>{Via("0.0.0.0/0")}}) {
    for (const Move& move : moves) {
      SCOPED_TRACE(proxies.front().Dst.String() + ", " + move.name);
      home();
      NetLink router;
      ASSERT_TRUE(router.CreateRouteSystem(Ip(manager), Ip(node), proxies, gateway_, "10.8.0.0/16").has_value());
      ASSERT_EQ(router.Pins().size(), 2u);
      ASSERT_TRUE(router.WatcherRunning());
      move.loseLan0();
      if (move.noWayOut) {
        for (const char* ip : {manager, node}) waitFor(ip, "");
      }
      joinLan1();
      for (const char* ip : {manager, node}) waitFor(ip, "via 192.168.2.1 dev lan1");
      EXPECT_TRUE(Has(RouteTo("10.8.77.1"), "dev kelm_client")) << "the rest of the segment stays in the tunnel";
      ASSERT_TRUE(router.DeleteRouteSystem().has_value());
      EXPECT_EQ(OurRules(), "");
      EXPECT_EQ(Table("51820"), "");
    }
  }
  Exec({"ip", "link", "del", "lan1"});
}

// Rule mode keeps the table's copies of the local routes as the main table
// has them: a copy the kernel dropped with a link that went down and up
// comes back with the link's prefix route, and a copy of a network that is
// gone goes.
TEST_F(RouterTest, WatcherKeepsTheCopiesAsTheMainTableHasThem) {
  ASSERT_TRUE(Router().CreateRouteSystem(Ip("10.10.3.4"), Ip("198.51.100.7"), {Via("0.0.0.0/0")}, gateway_,
                                         "10.8.0.0/16")
                  .has_value());
  const std::string lan = "192.168.1.0/24 dev lan0 scope link src 192.168.1.2";
  ASSERT_TRUE(Has(Table("51820"), lan)) << Table("51820");
  MustExec({"ip", "link", "set", "lan0", "down"});
  EXPECT_FALSE(Has(Table("51820"), lan)) << "the kernel drops it with the link";
  MustExec({"ip", "link", "set", "lan0", "up"});
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(Table("51820"), lan); }, std::chrono::seconds(10))) << Table("51820");
  EXPECT_TRUE(Has(RouteTo("192.168.1.1"), "dev lan0")) << RouteTo("192.168.1.1");

  MustExec({"ip", "addr", "add", "172.30.0.2/24", "dev", "lan0"});
  const std::string extra = "172.30.0.0/24 dev lan0 scope link src 172.30.0.2";
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(Table("51820"), extra); }, std::chrono::seconds(10))) << Table("51820");
  // The address stays; its network's route goes from the main table.
  MustExec({"ip", "route", "del", "172.30.0.0/24", "dev", "lan0"});
  EXPECT_TRUE(testlib::WaitUntil([&] { return !Has(Table("51820"), "172.30.0.0/24"); }, std::chrono::seconds(10)))
      << Table("51820");
  EXPECT_TRUE(Has(Table("51820"), lan));
  EXPECT_TRUE(Has(Table("51820"), "default dev kelm_client"));
  ASSERT_TRUE(Router().DeleteRouteSystem().has_value());
  EXPECT_EQ(Table("51820"), "");
}

// A crash with pins in place, one of them down to its backstop: the next
// start's sweep of the recorded table and rules leaves nothing.
TEST_F(RouterTest, TheStartAfterACrashRemovesPinsAndTheirBackstops) {
  ASSERT_TRUE(config::GetLinuxClientConfig().has_value());
  {
    NetLink crashed;  // dropped without a tear-down, as a crash leaves it
    ASSERT_TRUE(
        crashed.CreateRouteSystem(Ip("10.8.3.4"), Ip("10.8.5.5"), {Via("10.10.0.0/16")}, gateway_, "10.8.0.0/16")
            .has_value());
    MustExec({"ip", "route", "del", "default"});
    EXPECT_TRUE(testlib::WaitUntil([] { return Exec({"ip", "route", "get", "10.8.3.4"}).status != 0; },
                                   std::chrono::seconds(10)));
    EXPECT_TRUE(Has(Table("51820"), "unreachable 10.8.3.4")) << Table("51820");
  }
  ASSERT_FALSE(OurRules().empty());
  ASSERT_TRUE(config::GetLinuxClientConfig().has_value());
  EXPECT_EQ(OurRules(), "");
  EXPECT_EQ(Table("51820"), "");
  MustExec({"ip", "route", "add", "default", "via", "192.168.1.1"});
}

}  // namespace
}  // namespace client::daemon::provider::router
