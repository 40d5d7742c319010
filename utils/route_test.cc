// Runs inside the sandbox: the links and routes below exist only there.
#include "utils/route.h"

#include <gtest/gtest.h>

#include "tests/lib/testlib.h"
#include "utils/device.h"

namespace utils {
namespace {

using testlib::MustExec;

// Each test starts from the same links and routes, because SetUp builds them before it and
// TearDown removes them after. A test may therefore add routes or delete a link without the next
// one seeing it.
class RouteHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A LAN device and the tunnel device, both veth ends that are up.
    MustExec({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    MustExec({"ip", "link", "add", "kelm_client", "type", "veth", "peer", "name", "kelm_peer"});
    // The peer ends go up as well, since a veth end has a carrier only while its other end is up.
    for (const char* l : {"lan0", "lan0p", "kelm_client", "kelm_peer"}) MustExec({"ip", "link", "set", l, "up"});
    MustExec({"ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"});
    MustExec({"ip", "addr", "add", "10.8.0.2/16", "dev", "kelm_client"});
    MustExec({"ip", "route", "add", "172.16.0.0/12", "via", "192.168.1.1"});
    MustExec({"ip", "route", "add", "default", "via", "192.168.1.1"});
  }
  // Exec is used here and its status ignored, because a test may already have removed a link.
  // Deleting one veth end takes its peer and the routes over it along.
  void TearDown() override {
    testlib::Exec({"ip", "link", "del", "lan0"});
    testlib::Exec({"ip", "link", "del", "kelm_client"});
    testlib::Exec({"ip", "route", "flush", "table", "51820"});
  }
  // Keeps the order of the routes and prints one without a destination as "default", so a default
  // route that slipped into a list shows up in the comparison.
  static std::vector<std::string> Dsts(const std::vector<netlink::Route>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.dst.has_value() ? r.dst->String() : "default");
    return out;
  }
};

TEST_F(RouteHelpersTest, ConnectedRoutesAreListedAndMirrored) {
  auto local = ListMainTableLocalRoutes();
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  // Connected routes only: no default route, nothing through a gateway.
  EXPECT_EQ(Dsts(*local), (std::vector<std::string>{"10.8.0.0/16", "192.168.1.0/24"}));

  // The ghost is a copy of a real route with another destination and a link index that no device
  // has. One error for three routes shows that the two real ones were taken.
  std::vector<netlink::Route> copy = *local;
  netlink::Route ghost = copy.front();
  ghost.link_index = 99999;
  ghost.dst = *corelib::IPNet::ParseCIDR("10.99.0.0/16");
  copy.push_back(ghost);
  std::vector<corelib::Err> errs = AddRoutesToTable(copy, 51820);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "mirror connected route 10.99.0.0/16 (link 99999) into table 51820: no such device");
  EXPECT_TRUE(AddRoutesToTable(*local, 51820).empty()) << "copying twice is no failure";

  std::string t = MustExec({"ip", "route", "show", "table", "51820"});
  EXPECT_NE(t.find("192.168.1.0/24 dev lan0 scope link src 192.168.1.2"), std::string::npos) << t;
  EXPECT_NE(t.find("10.8.0.0/16 dev kelm_client scope link src 10.8.0.2"), std::string::npos) << t;
}

TEST_F(RouteHelpersTest, SegmentOverlapVerdicts) {
  MustExec({"ip", "route", "add", "192.168.0.0/16", "dev", "lan0"});
  MustExec({"ip", "route", "add", "192.168.1.128/25", "dev", "lan0"});
  // The rows in want must be in ascending tuple order, because the result is sorted before it is
  // compared.
  struct Case {
    std::vector<std::string> own;
    std::string segment;
    std::vector<std::tuple<std::string, std::string, OverlapVerdict>> want;
  };
  const std::vector<Case> cases = {
      {{"kelm_client"},
       "192.168.1.0/24",
       {{"192.168.0.0/16", "lan0", OverlapShorter},
        {"192.168.1.0/24", "lan0", OverlapEqual},
        {"192.168.1.128/25", "lan0", OverlapMoreSpecific}}},
      // The tunnel's own routes never count against its segment.
      {{"kelm_client"}, "10.8.0.0/16", {}},
      {{"kelm_client", "lan0"}, "192.168.1.0/24", {}},
      // Names that resolve to nothing leave every route in.
      {{"", "no-such-dev"}, "10.8.0.0/16", {{"10.8.0.0/16", "kelm_client", OverlapEqual}}},
      {{}, "172.16.5.0/24", {{"172.16.0.0/12", "lan0", OverlapShorter}}},
  };
  for (const Case& c : cases) {
    auto got = ClassifySegmentOverlap(c.segment, c.own);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::tuple<std::string, std::string, OverlapVerdict>> g;
    for (const SegmentOverlap& o : *got) g.emplace_back(o.Route, o.Dev, o.Verdict);
    std::sort(g.begin(), g.end());
    EXPECT_EQ(g, c.want) << c.segment;
  }
  // An address without a prefix length is refused, not read as a /32.
  auto bad = ClassifySegmentOverlap("10.8.0.1", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "segment \"10.8.0.1\": invalid CIDR address: 10.8.0.1");

  auto inside = ListMainTableRoutesInside("192.168.0.0/16", {"kelm_client"});
  ASSERT_TRUE(inside.has_value());
  auto d = Dsts(*inside);
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{"192.168.1.0/24", "192.168.1.128/25"}));
  EXPECT_EQ(ListMainTableRoutesInside("", {}).error().Message(), "segment \"\": invalid CIDR address: ");
}

TEST_F(RouteHelpersTest, PureStepsOnGivenRoutes) {
  auto net = [](const char* t) { return *corelib::IPNet::ParseCIDR(t); };
  netlink::Route a, b, dflt, v6;
  a.dst = net("10.0.0.0/8");
  b.dst = net("10.1.2.0/24");
  b.gw = corelib::IPAddr::Parse("192.168.1.1");
  // The default route is given here as a zero-length prefix, the other form beside the missing
  // destination that Dsts handles.
  dflt.dst = net("0.0.0.0/0");
  v6.dst = net("fd00::/8");
  std::vector<netlink::Route> rs{a, b, dflt, v6};
  EXPECT_EQ(classifyOverlaps(rs, net("10.1.0.0/16"), 16).size(), 2u);
  // Routes through a gateway count as inside too; the default route never.
  EXPECT_EQ(Dsts(routesInside(rs, net("10.0.0.0/8"), 8)), (std::vector<std::string>{"10.1.2.0/24"}));
  // Overlap must hold in both directions, whichever prefix is the wider one.
  EXPECT_TRUE(prefixesOverlap(net("10.0.0.0/8"), net("10.1.0.0/16")));
  EXPECT_TRUE(prefixesOverlap(net("10.1.0.0/16"), net("10.0.0.0/8")));
  EXPECT_FALSE(prefixesOverlap(net("10.1.0.0/16"), net("10.2.0.0/16")));
}

TEST_F(RouteHelpersTest, ResolveDeviceNameConflictRemovesALeftOverLink) {
  // The fixture's own kelm_client plays the left-over link. A non-zero status from "ip link show"
  // then means that it is gone.
  ResolveDeviceNameConflict("kelm_client");
  EXPECT_NE(testlib::Exec({"ip", "link", "show", "kelm_client"}).status, 0);
  ResolveDeviceNameConflict("kelm_client");  // missing: nothing to do, nothing reported
  ResolveDeviceNameConflict("");
}

}  // namespace
}  // namespace utils
