// The policy router: the host routing of one tunnel.
//
// Route mode puts every routed network into the main table through the
// tunnel device. Rule mode, taken when the manager's or the service node's
// own address lies inside a routed network, fills table kelmTableID with a
// default route through the tunnel and copies of the machine's own routes,
// sends each routed network there by a policy rule, and sends those two
// addresses to the main table by rules ahead of them. While rule mode is in
// force a watcher mirrors newly added local networks into the table.
//
// In both modes the manager's and the node's addresses never follow a route
// of the tunnel: one that the segment's prefix route or the gateway route
// in the main table would take (or, in route mode, a routed network) keeps
// its own route, pinned in the table. The pin follows the main table: a
// watcher makes it again from the route the main table gives when the
// machine's links, addresses or routes change, and with no such route the
// address stays unreachable (it never falls through into the tunnel). In
// rule mode the same watcher keeps the table's copies of the machine's own
// routes as the main table has them. This is done for IPv4 addresses; an
// IPv6 manager or node that a route of the tunnel would take is refused. A
// manager that moves keeps nothing for its old address. The table and the
// rules to the main table are recorded in the configuration file before they
// are made and dropped once gone, so that the next start removes what a
// crash left. Every tear-down frees the rule numbers for the next build.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/provider/interfaces.h"
#include "client/daemon/provider/router/tables.h"
#include "client/daemon/structs/structs.h"
#include "corelib/base/err.h"
#include "corelib/base/ip.h"
#include "utils/netlink/netlink.h"

namespace client::daemon::provider::router {

// A rule this router installed: "to dst lookup table" at priority.
struct RuleRecord {
  int table = 0;
  corelib::IPNet dst;
  std::optional<int> priority;  // absent until handed out
};

// The manager's or the node's address where a route the tunnel put into the
// main table (its segment, its gateway) would take it: a copy of the route
// it had outside the tunnel, for that address alone, in table kelmTableID,
// and the rule "to address lookup kelmTableID" ahead of the main table.
// `route` is the last route the pin was given (absent from the table while
// the main table has none outside the tunnel); `backstop`, an unreachable
// route behind it, answers for the address whenever the kernel has dropped
// `route` with its link, so the rule never falls through to the tunnel.
struct Pin {
  RuleRecord rule;
  utils::netlink::Route route;
  utils::netlink::Route backstop;
  std::string who;      // "Manager" or "ServiceNode", as the logs name it
  bool routed = true;   // `route` is in place
};

// The metric of a pin's backstop: behind any route the pin is given.
inline constexpr uint32_t pinBackstopMetric = 0xffffffff;

// Refreshes the resolver settings after a change of the local addresses.
using DNSUpdater = std::function<void()>;

class NetLink final : public Router {
 public:
  // updateDNS runs on the watcher's thread; empty: the DNS configurator's.
  explicit NetLink(DNSUpdater updateDNS = {});
  ~NetLink() override;  // stops the watcher
  NetLink(const NetLink&) = delete;
  NetLink& operator=(const NetLink&) = delete;

  corelib::Result<void> AddManagerIP(const std::optional<corelib::IPAddr>& managerIP) override;
  corelib::Result<void> CreateRouteSystem(const std::optional<corelib::IPAddr>& managerIP,
                                          const std::optional<corelib::IPAddr>& serviceNodeIP,
                                          const std::vector<structs::KelmRouter>& proxyNets,
                                          const std::vector<structs::KelmRouter>& gateWayNets,
                                          const std::string& segment) override;
  // Always succeeds.
  corelib::Result<void> DeleteRouteSystem() override;

  // What the router has installed (read-only outside; for status and tests).
  const std::string& SystemType() const { return systemType_; }
  const std::map<std::string, RuleRecord>& LocalRules() const { return localRules_; }
  const std::map<std::string, RuleRecord>& ProxyRule() const { return proxyRule_; }
  const std::map<std::string, utils::netlink::Route>& ProxyRoutes() const { return proxyRoutes_; }
  // A copy: the watcher changes the pins while it runs.
  std::map<std::string, Pin> Pins() const;
  int Priority() const { return priority_; }
  bool WatcherRunning() const { return rmRunning_.load(); }

 private:
  corelib::Result<int> rulePriority();
  void monitor();
  void watch(std::stop_token stop, utils::netlink::Subscription sub, bool ruleMode);
  void stopMonitor();
  // What the watcher keeps as the main table has it, mu_ held: each pin on
  // the route the main table gives its address outside the tunnel (or on
  // its backstop alone), and in rule mode the table's copies of the
  // machine's own routes.
  void followPinsLocked();
  void syncTableCopiesLocked();
  // The manager's and the node's addresses with the names logs give them.
  using OwnAddrs = std::vector<std::pair<std::optional<corelib::IPAddr>, const char*>>;
  // The steps of CreateRouteSystem: the mode (rule mode when a routed
  // network holds the manager's or the node's address, with their bypass
  // entries in localRules_), then the routes, rules and pins of that mode.
  // A failed mode build takes back what it added.
  corelib::Result<void> chooseMode(const std::optional<corelib::IPAddr>& managerIP,
                                   const std::optional<corelib::IPAddr>& serviceNodeIP,
                                   const std::vector<structs::KelmRouter>& proxyNets);
  corelib::Result<void> buildRouteMode(const std::vector<structs::KelmRouter>& proxyNets, const OwnAddrs& own,
                                       const std::vector<std::string>& ownDevices);
  corelib::Result<void> buildRuleMode(const std::vector<structs::KelmRouter>& proxyNets, const OwnAddrs& own,
                                      const std::vector<std::string>& ownDevices, const std::string& segment);
  // Copies the machine's own routes inside the segment into the table, so
  // they stay local; a failure is only logged.
  void mirrorRoutesInside(const std::string& segment, const std::vector<std::string>& ownDevices);
  // The main-table routes into the tunnel's devices: the gateways, and the
  // prefix routes of device addresses made without one. After the pins.
  corelib::Result<void> addDeviceRoutes(const std::vector<structs::KelmRouter>& gateWayNets,
                                        const std::vector<std::string>& ownDevices);
  // Adds one main-table route; records it unless it existed before.
  corelib::Result<void> addMainRoute(const structs::KelmRouter& r, bool proxy);
  void unwindRoutes();
  void unwindProxyRules();
  // The pins the addresses need against the main table as it stands now.
  corelib::Result<std::map<std::string, Pin>> findPins(const OwnAddrs& addrs,
                                                      const std::vector<std::string>& ownDevices) const;
  // Adds the pins' routes and rules (the table is recorded and emptied of
  // earlier content first unless keepTable); on a failure takes back what
  // it added.
  corelib::Result<void> installPins(std::map<std::string, Pin> pins, bool keepTable);
  void unwindPins();
  // Drops the pin or bypass rule of an address that no longer needs one.
  void dropKeptOutside(const std::string& key);
  // Whether a rule of this router is in place.
  bool rulesInstalled() const;
  // Bypass rules to the main table for these entries of localRules_,
  // recorded before they are added.
  corelib::Result<void> addBypassRules(const std::vector<std::string>& keys);

  std::string systemType_;
  std::map<std::string, RuleRecord> localRules_;
  std::map<std::string, RuleRecord> proxyRule_;
  std::map<std::string, utils::netlink::Route> proxyRoutes_;
  std::vector<utils::netlink::Route> prefixRoutes_;  // made by addDeviceRoutes
  std::map<std::string, Pin> pins_;
  std::vector<corelib::IPNet> tunnelNets_;  // the tunnel's main-table routes of the last build
  bool tableInUse_ = false;  // table kelmTableID holds something of ours
  int priority_ = mainPriority - 1;
  std::set<int> freed_;  // numbers handed out and given back since the build
  // The keys of the manager and the node the routes keep outside the tunnel.
  std::string managerKey_, nodeKey_;

  DNSUpdater updateDNS_;
  std::jthread rm_;
  std::atomic<bool> rmRunning_{false};

  std::vector<structs::KelmRouter> proxyNets_;
  // The watcher changes the pins and the table and reads the segment and
  // the devices: every public operation holds this, and the watcher holds
  // it for each round. Never held while the watcher is joined.
  mutable std::mutex mu_;
  std::string segment_;
  std::vector<std::string> ownDevices_;
};

std::unique_ptr<NetLink> InitNetLink(DNSUpdater updateDNS = {});

// The route the kernel would pick for ip from the main table's routes,
// leaving out those on the devices in skip: the longest prefix, then the
// lowest metric. Null when none covers it.
const utils::netlink::Route* bestMainRoute(const std::vector<utils::netlink::Route>& routes,
                                           const corelib::IPAddr& ip, const std::vector<int>& skip);
// A pin's route for ip in table kelmTableID: a copy of `outside`'s way out.
utils::netlink::Route pinRoute(const corelib::IPAddr& ip, const utils::netlink::Route& outside);
// The interface indexes of the devices that exist among `names`.
std::vector<int> linkIndexes(const std::vector<std::string>& names);

// Refuses a segment exactly as specific as one of the machine's own routes
// (outside ownDevices); warns when it shadows part of broader ones.
corelib::Result<void> classifySegmentOverlap(const std::string& segment, const std::vector<std::string>& ownDevices);

// The distinct non-empty device names of the route lists, first seen first.
std::vector<std::string> ownDeviceNames(const std::vector<std::vector<structs::KelmRouter>>& routeSets);

}  // namespace client::daemon::provider::router
