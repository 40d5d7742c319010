/*
 * Runs the netlink wrappers against the live kernel on a veth pair, nlt0 and nlt1, that the
 * fixture creates before each test and deletes afterwards. The tests change links, addresses,
 * routes and policy rules through the free functions, then compare the result with the library's
 * own listings and with the text the `ip` tool prints, so an error made alike in writing and
 * reading still shows. Most steps build on earlier ones: the link goes up first, then the address,
 * then the routes that lean on it. The process needs the right to administer the network.
 */
#include "utils/netlink/netlink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/lib/testlib.h"

namespace utils::netlink {
namespace {

using corelib::IPAddr;
using corelib::IPNet;

// The parse result is dereferenced unchecked, here and in Ip, so pass only literals known to be
// valid.
IPNet Net(const char* text) { return *IPNet::ParseCIDR(text); }
IPAddr Ip(const char* text) { return *IPAddr::Parse(text); }

// Type, protocol, metric and family keep Route's defaults. An absent dst makes an IPv4 default
// route, because family stays AF_INET.
Route MakeRoute(int link, std::optional<IPNet> dst, uint32_t table, std::optional<IPAddr> gw = std::nullopt,
                std::optional<IPAddr> src = std::nullopt, uint8_t scope = RT_SCOPE_UNIVERSE) {
  Route r;
  r.link_index = link;
  r.dst = dst;
  r.table = table;
  r.gw = gw;
  r.src = src;
  r.scope = scope;
  return r;
}

// The rule stays IPv4 with the table lookup action. A nullopt dst or mark leaves that selector
// out, so the rule matches any destination or mark.
Rule MakeRule(uint32_t priority, uint32_t table, std::optional<IPNet> dst, std::optional<uint32_t> mark) {
  Rule r;
  r.priority = priority;
  r.table = table;
  r.dst = dst;
  r.mark = mark;
  return r;
}

Addr MakeAddr(int link, const char* ip, int prefix_len) {
  Addr a;
  a.link_index = link;
  a.ip = Ip(ip);
  a.prefix_len = prefix_len;
  return a;
}

// Both ends are named so that tests can reach the peer too; the kernel removes the whole pair when
// either end is deleted.
LinkSpec Veth() {
  LinkSpec s;
  s.name = "nlt0";
  s.kind = "veth";
  s.peer_name = "nlt1";
  return s;
}

// A veth pair that the test owns; removed again at the end.
class NetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An existing nlt0 counts as success, so a pair left by an aborted run is reused. LinkAdd
    // returns no index, hence the lookup that follows.
    ASSERT_TRUE(LinkAdd(Veth()).has_value());
    auto l = LinkByName("nlt0");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    link_ = *l;
  }
  // The result is dropped on purpose: a test may have deleted the pair itself. Removing this one
  // end removes nlt1 as well.
  void TearDown() override { (void)LinkDel(link_.index); }
  Link link_;
};

TEST_F(NetlinkTest, LinksByNameIndexUpDownMtuAndDelete) {
  EXPECT_EQ(link_.kind, "veth");
  auto by_index = LinkByIndex(link_.index);
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ(by_index->name, "nlt0");

  ASSERT_TRUE(LinkSetMTU(link_.index, 1380).has_value());
  ASSERT_TRUE(LinkSetUp(link_.index).has_value());
  auto up = LinkByName("nlt0");
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE(up->IsUp());
  EXPECT_EQ(up->mtu, 1380u);
  EXPECT_NE(testlib::MustExec({"ip", "link", "show", "nlt0"}).find("mtu 1380"), std::string::npos);
  ASSERT_TRUE(LinkSetDown(link_.index).has_value());
  EXPECT_FALSE(LinkByName("nlt0")->IsUp());

  // Creating it again is success; a missing link is ErrLinkNotFound.
  EXPECT_TRUE(LinkAdd(Veth()).has_value());
  auto missing = LinkByName("nlt-missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(corelib::Is(missing.error(), ErrLinkNotFound));
  EXPECT_EQ(missing.error().Message(), "Link not found");

  // The full listing must also show the peer, which LinkAdd created only through peer_name.
  auto links = LinkList();
  ASSERT_TRUE(links.has_value());
  bool seen = false;
  for (const Link& l : *links) seen = seen || l.name == "nlt1";
  EXPECT_TRUE(seen);

  auto peer = LinkByName("nlt1");
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(LinkDel(peer->index).has_value());  // takes nlt0 with it
  EXPECT_FALSE(LinkByName("nlt0").has_value());
  EXPECT_TRUE(LinkDel(link_.index).has_value()) << "deleting a gone link is silent";
}

TEST_F(NetlinkTest, AddressesRoutesAndRules) {
  ASSERT_TRUE(LinkSetUp(link_.index).has_value());
  Addr a = MakeAddr(link_.index, "10.77.0.2", 24);
  ASSERT_TRUE(AddrAdd(a).has_value());
  EXPECT_TRUE(AddrAdd(a).has_value()) << "already exists is success";
  auto addrs = AddrList(AF_INET, link_.index);
  ASSERT_TRUE(addrs.has_value());
  // Exactly one entry also proves that the repeated add made no second address.
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].String(), "10.77.0.2/24");

  struct Case {
    Route route;
    std::string listed;  // what `ip route show table all` prints for it
  };
  // One case each for a plain device route, a default route, a link-scope route with preferred
  // source, and a gateway route. Only the first is in the main table, for which `ip` prints no
  // table name; the other three share table 51820.
  std::vector<Case> cases = {
      {MakeRoute(link_.index, Net("10.80.0.0/16"), kMainTable), "10.80.0.0/16 dev nlt0"},
      {MakeRoute(link_.index, std::nullopt, 51820), "default dev nlt0 table 51820"},
      {MakeRoute(link_.index, Net("10.77.0.0/24"), 51820, std::nullopt, Ip("10.77.0.2"), RT_SCOPE_LINK),
       "10.77.0.0/24 dev nlt0 table 51820 scope link src 10.77.0.2"},
      {MakeRoute(link_.index, Net("10.90.0.0/16"), 51820, Ip("10.77.0.1")),
       "10.90.0.0/16 via 10.77.0.1 dev nlt0 table 51820"},
  };
  for (const Case& c : cases) {
    // RouteCreate has to come first, while the route is still absent, to report true. After that
    // RouteAdd hides the duplicate and RouteCreate reports it as false.
    auto created = RouteCreate(c.route);
    ASSERT_TRUE(created.has_value()) << c.route.String();
    EXPECT_TRUE(*created);
    EXPECT_TRUE(RouteAdd(c.route).has_value()) << "again: " << c.route.String();
    EXPECT_FALSE(*RouteCreate(c.route)) << "it exists now";
  }
  std::string all = testlib::MustExec({"ip", "route", "show", "table", "all"});
  for (const Case& c : cases) EXPECT_NE(all.find(c.listed), std::string::npos) << c.listed << "\n" << all;

  auto t = RouteList(AF_INET, 51820);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 3u);
  for (const Route& r : *t) EXPECT_EQ(r.link_index, link_.index);
  // With no table given the listing spans every table, so it must exceed the three routes of table
  // 51820: the main-table case and the kernel's local routes come on top.
  auto all_tables = RouteList(AF_UNSPEC);
  ASSERT_TRUE(all_tables.has_value());
  EXPECT_GT(all_tables->size(), t->size());

  for (const Case& c : cases) {
    ASSERT_TRUE(RouteDel(c.route).has_value()) << c.route.String();
    EXPECT_TRUE(RouteDel(c.route).has_value()) << "gone is silent: " << c.route.String();
  }
  EXPECT_TRUE(RouteList(AF_INET, 51820)->empty());

  // A route through a device that does not exist keeps the kernel's reason.
  auto bad = RouteAdd(MakeRoute(99999, Net("10.81.0.0/16"), kMainTable));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(corelib::IsErrno(bad.error(), ENODEV)) << bad.error().Message();

  Rule proxy = MakeRule(32764, 51820, Net("10.80.0.0/16"), std::nullopt);
  // `ip` prints marks in hexadecimal, so 7926 shows up below as 0x1ef6.
  Rule marked = MakeRule(10000, kMainTable, std::nullopt, 7926);
  ASSERT_TRUE(RuleAdd(proxy).has_value());
  ASSERT_TRUE(RuleAdd(proxy).has_value()) << "already exists is success";
  ASSERT_TRUE(RuleAdd(marked).has_value());
  std::string rules = testlib::MustExec({"ip", "rule"});
  EXPECT_NE(rules.find("32764:\tfrom all to 10.80.0.0/16 lookup 51820"), std::string::npos) << rules;
  EXPECT_NE(rules.find("10000:\tfrom all fwmark 0x1ef6 lookup main"), std::string::npos) << rules;

  auto listed = RuleList(AF_INET);
  ASSERT_TRUE(listed.has_value());
  // Each condition fits one of the two rules. Had the second RuleAdd of proxy made a copy, the
  // count would be 3 instead of 2.
  int found = 0;
  for (const Rule& r : *listed) {
    if (r.table == 51820 && r.priority == 32764u && r.dst == Net("10.80.0.0/16")) ++found;
    if (r.table == kMainTable && r.priority == 10000u && r.mark == 7926u) ++found;
  }
  EXPECT_EQ(found, 2);

  // Without the duplicate check a second identical rule appears.
  Rule fresh = MakeRule(32000, 51820, Net("10.81.0.0/16"), std::nullopt);
  ASSERT_TRUE(RuleAddFresh(fresh).has_value());
  ASSERT_TRUE(RuleAddFresh(fresh).has_value());
  rules = testlib::MustExec({"ip", "rule"});
  const std::string line = "32000:\tfrom all to 10.81.0.0/16 lookup 51820";
  ASSERT_NE(rules.find(line), std::string::npos) << rules;
  // The search restarts one character past the first hit, so it succeeds only if the same line
  // occurs twice.
  EXPECT_NE(rules.find(line, rules.find(line) + 1), std::string::npos) << rules;
  // One RuleDel removes a single match, so the two copies take two calls; a leftover would trip
  // the check for "51820" below.
  ASSERT_TRUE(RuleDel(fresh).has_value());
  ASSERT_TRUE(RuleDel(fresh).has_value());

  ASSERT_TRUE(RuleDel(proxy).has_value());
  ASSERT_TRUE(RuleDel(proxy).has_value()) << "gone is silent";
  ASSERT_TRUE(RuleDel(marked).has_value());
  // These checks search the whole rule list, so they expect the machine to have no other rule that
  // names table 51820 or uses a mark.
  rules = testlib::MustExec({"ip", "rule"});
  EXPECT_EQ(rules.find("51820"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("fwmark"), std::string::npos) << rules;

  ASSERT_TRUE(AddrDel(a).has_value());
  EXPECT_TRUE(AddrDel(a).has_value()) << "gone is silent";
}

TEST_F(NetlinkTest, SubscriptionSeesLocalRoutesAndAddressesUntilStopped) {
  // The subscription must be open before the address is added, since the kernel sends changes only
  // to sockets already listening.
  auto sub = Subscription::Open(Subscription::kRoutes | Subscription::kAddrs);
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  ASSERT_TRUE(LinkSetUp(link_.index).has_value());
  Addr a = MakeAddr(link_.index, "10.78.0.2", 24);
  ASSERT_TRUE(AddrAdd(a).has_value());

  std::stop_source stop;
  bool saw_local_route = false, saw_addr = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Next has no time limit in this form, so a timer requests the stop after five seconds. Its
  // predicate is never true: the wait ends at the deadline or when the jthread's destructor
  // requests its own stop, which spares a passing test the full five seconds.
  std::jthread timer([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, st, deadline, [] { return false; });
    stop.request_stop();
  });
  while (!(saw_local_route && saw_addr)) {
    auto u = sub->Next(stop.get_token());
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    if (!u->has_value()) break;  // timed out
    const Update& up = **u;
    if (up.route.has_value() && up.type == RTM_NEWROUTE && up.route->table == kLocalTable &&
        up.route->dst.has_value() && up.route->src.has_value() && up.route->dst->ip == *up.route->src &&
        up.route->src == a.ip)
      saw_local_route = true;
    if (up.addr.has_value() && up.type == RTM_NEWADDR && up.addr->ip == a.ip) saw_addr = true;
  }
  EXPECT_TRUE(saw_local_route);
  EXPECT_TRUE(saw_addr);

  // A stop ends a wait that has nothing to read.
  std::stop_source quit;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quit.request_stop();
  });
  // Notifications still queued from the steps above may come first, so they are read and ignored
  // until the stop yields nullopt.
  for (;;) {
    auto u = sub->Next(quit.get_token());
    ASSERT_TRUE(u.has_value());
    if (!u->has_value()) break;
  }
}

}  // namespace
}  // namespace utils::netlink
