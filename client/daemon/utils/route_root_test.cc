// Runs inside the sandbox; checked with `ip rule` and `ip route`.
#include <gtest/gtest.h>

#include "client/daemon/utils/route.h"
#include "tests/lib/testlib.h"

namespace client::daemon::utils {
namespace {

using testlib::MustExec;

// Gives each test a veth pair to route through. Rules aren't bound to a device, so they outlive it
// and each test has to remove its own.
class RuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MustExec({"ip", "link", "add", "kelm_client", "type", "veth", "peer", "name", "kelm_peer"});
    // The kernel refuses routes through an interface that is down.
    MustExec({"ip", "link", "set", "kelm_client", "up"});
  }
  // Deleting one end of a veth pair removes the other, and the routes through the device go with
  // it.
  void TearDown() override { testlib::Exec({"ip", "link", "del", "kelm_client"}); }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(RuleTableTest, RulesAndTableRoundTrip) {
  ASSERT_TRUE(AddDefaultRoute(51820, "kelm_client").has_value());
  ASSERT_TRUE(AddDefaultRoute(51820, "kelm_client").has_value()) << "an existing default route is success";
  MustExec({"ip", "route", "add", "10.5.0.0/16", "dev", "kelm_client", "table", "51820"});
  // Added with the ip tool to have an IPv6 route that RemoveRouteTable must leave behind.
  MustExec({"ip", "-6", "route", "add", "fd00:5::/64", "dev", "kelm_client", "table", "51820"});
  EXPECT_TRUE(Has(MustExec({"ip", "route", "show", "table", "51820"}), "default dev kelm_client"));

  auto missing = AddDefaultRoute(51820, "nope0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "get interface nope0 failed: Link not found");

  ASSERT_TRUE(AddIPRule(51820, 32764, "10.0.0.0/8").has_value());
  ASSERT_TRUE(AddIPRule(51820, 32764, "10.0.0.0/8").has_value()) << "an existing rule is success";
  ASSERT_TRUE(AddIPRule(51820, 32763, "").has_value());
  // Table 254 is the main table. This rule is the control that has to survive the flush of 51820.
  ASSERT_TRUE(AddIPRule(254, 32762, "203.0.113.9/32").has_value());
  MustExec({"ip", "-6", "rule", "add", "to", "fd00::/8", "lookup", "51820", "pref", "32761"});
  // Parsing fails before any netlink request, so no rule with priority 32760 appears.
  EXPECT_EQ(AddIPRule(51820, 32760, "10.0.0.1").error().Message(), "invalid CIDR address: 10.0.0.1");

  std::string rules = MustExec({"ip", "rule"});
  EXPECT_TRUE(Has(rules, "32764:\tfrom all to 10.0.0.0/8 lookup 51820")) << rules;
  EXPECT_TRUE(Has(rules, "32763:\tfrom all lookup 51820")) << rules;
  // The ip tool prints table 254 by its name and a /32 destination without its prefix.
  EXPECT_TRUE(Has(rules, "32762:\tfrom all to 203.0.113.9 lookup main")) << rules;

  // Flushing takes every rule of the table, both families, and nothing else.
  ASSERT_TRUE(FlushIPRuleForTable(51820).has_value());
  rules = MustExec({"ip", "rule"});
  EXPECT_FALSE(Has(rules, "51820")) << rules;
  // A plain "ip rule" lists IPv4 only, so the IPv6 rule needs its own listing.
  EXPECT_FALSE(Has(MustExec({"ip", "-6", "rule"}), "51820"));
  EXPECT_TRUE(Has(rules, "32762:\tfrom all to 203.0.113.9 lookup main")) << rules;
  EXPECT_TRUE(Has(rules, "32766:\tfrom all lookup main")) << rules;

  // Removing the table takes its IPv4 routes only.
  ASSERT_TRUE(RemoveRouteTable(51820).has_value());
  EXPECT_EQ(MustExec({"ip", "route", "show", "table", "51820"}), "");
  EXPECT_TRUE(Has(MustExec({"ip", "-6", "route", "show", "table", "51820"}), "fd00:5::/64"));
  ASSERT_TRUE(RemoveRouteTable(51820).has_value()) << "an empty table is fine";

  ASSERT_TRUE(DeleteIPRule(254, 32762).has_value());
  ASSERT_TRUE(DeleteIPRule(254, 32762).has_value()) << "a gone rule is silent";
  EXPECT_FALSE(Has(MustExec({"ip", "rule"}), "203.0.113.9"));
}

// The refusal matters most for the main table, where losing the kernel's own rule at 32766 would
// cut off ordinary routing.
TEST_F(RuleTableTest, DeleteWithoutPriorityTouchesNothing) {
  // At 10000 this rule comes before 32766, so a deletion by table alone would meet it first.
  MustExec({"ip", "rule", "add", "fwmark", "7926", "lookup", "main", "pref", "10000"});
  const std::string before = MustExec({"ip", "rule"});
  EXPECT_FALSE(DeleteIPRule(254, -1).has_value());
  // Comparing the whole listing catches a lost rule as well as an added one.
  EXPECT_EQ(MustExec({"ip", "rule"}), before) << "the bypass and main rules must stay";
  MustExec({"ip", "rule", "del", "pref", "10000"});
}

}  // namespace
}  // namespace client::daemon::utils
