#include "client/daemon/provider/router/router.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "client/daemon/config/config.h"
#include "client/daemon/utils/route.h"
#include "corelib/log/log.h"
#include "utils/dns/dns.h"
#include "utils/ipv4.h"
#include "utils/route.h"

namespace client::daemon::provider::router {

namespace nl = ::utils::netlink;
namespace dutils = ::client::daemon::utils;
using corelib::Err;
using corelib::Fail;
using corelib::log::R;
using structs::KelmRouter;

namespace {

// Runs `undo` when the scope is left, unless Release came first: one place
// for what a failed build takes back, whichever step failed.
class UndoGuard {
 public:
  explicit UndoGuard(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~UndoGuard() {
    if (undo_) undo_();
  }
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;
  void Release() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

// The key of an address: "a.b.c.d/32" ("<nil>/32" for an absent one, which
// no containment test accepts).
std::string HostKey(const std::optional<corelib::IPAddr>& ip) {
  return ip.has_value() ? ::utils::NetIP2Cidr(*ip) : "<nil>/32";
}

// The rules and pins that keep an address outside the tunnel are IPv4 only
// (table kelmTableID has no IPv6 default route to fall back on, and the
// rule-mode build tests containment in IPv4): an IPv6 manager or node that
// a route of the tunnel would take is refused rather than left to send the
// tunnel's own traffic into it.
Err v6InsideTunnel(std::string_view who, const corelib::IPAddr& ip, const std::string& route) {
  return corelib::Errorf(
      "the {} address {} lies inside the tunnel's route {}, and an IPv6 address cannot be kept outside the tunnel",
      who == "Manager" ? "manager's" : "service node's", ip.String(), route);
}

// "to dst lookup 51820" at priority. The table's rules were all flushed
// just before, so the kernel's duplicate check (a walk over every rule for
// each add) can be skipped; it would make large builds quadratic.
corelib::Result<void> addProxyRule(int priority, const corelib::IPNet& dst) {
  nl::Rule rule;
  rule.family = dst.ip.Is4() ? AF_INET : AF_INET6;
  rule.table = kelmTableID;
  rule.priority = static_cast<uint32_t>(priority);
  rule.dst = dst;
  return nl::RuleAddFresh(rule);
}

}  // namespace

nl::Route pinRoute(const corelib::IPAddr& ip, const nl::Route& outside) {
  nl::Route r;
  r.link_index = outside.link_index;
  r.dst = corelib::IPNet::Host(ip);
  r.gw = outside.gw;
  r.src = outside.src;
  r.scope = outside.gw.has_value() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  r.table = kelmTableID;
  return r;
}

const nl::Route* bestMainRoute(const std::vector<nl::Route>& routes, const corelib::IPAddr& ip,
                               const std::vector<int>& skip) {
  const nl::Route* best = nullptr;
  int bestLen = -1;
  for (const nl::Route& r : routes) {
    if (r.Family() != (ip.Is4() ? AF_INET : AF_INET6) || r.table != mainTableID) continue;
    if (std::find(skip.begin(), skip.end(), r.link_index) != skip.end()) continue;
    if (r.dst.has_value() && !r.dst->Contains(ip)) continue;
    const int len = r.dst.has_value() ? r.dst->prefix_len : 0;
    if (len > bestLen || (len == bestLen && r.priority < best->priority)) {
      best = &r;
      bestLen = len;
    }
  }
  return best;
}

std::vector<int> linkIndexes(const std::vector<std::string>& names) {
  std::vector<int> out;
  for (const std::string& name : names) {
    if (auto l = nl::LinkByName(name); l.has_value()) out.push_back(l->index);
  }
  return out;
}

namespace {

std::string DstText(const nl::Route& r) {
  if (r.dst.has_value()) return r.dst->String();
  return r.Family() == AF_INET6 ? "::/0" : "0.0.0.0/0";
}

// Drops the crash records of bypass rules.
void forgetRules(const std::vector<config::RuleConfig>& recs) {
  if (!recs.empty()) (void)config::DelLocalRules(recs);
}

}  // namespace

std::vector<std::string> ownDeviceNames(const std::vector<std::vector<KelmRouter>>& routeSets) {
  std::vector<std::string> out;
  for (const auto& set : routeSets) {
    for (const KelmRouter& r : set) {
      if (!r.Dev.empty() && std::find(out.begin(), out.end(), r.Dev) == out.end()) out.push_back(r.Dev);
    }
  }
  return out;
}

corelib::Result<void> classifySegmentOverlap(const std::string& segment, const std::vector<std::string>& ownDevices) {
  auto overlaps = ::utils::ClassifySegmentOverlap(segment, ownDevices);
  if (!overlaps.has_value()) {
    R.Warnf("could not classify local routes against the virtual network segment {}: {}", segment, overlaps.error());
    return corelib::Ok();
  }
  int shorter = 0;
  for (const ::utils::SegmentOverlap& o : *overlaps) {
    if (o.Verdict == ::utils::OverlapEqual) {
      return Fail(corelib::Errorf(
          "local route {} on {} is exactly as specific as the virtual network segment {}: which one wins is "
          "undefined by routing, so this connection is refused rather than left to chance. Renumber the local "
          "network, or have the deployment choose a different segment",
          o.Route, o.Dev, segment));
    }
    if (o.Verdict == ::utils::OverlapShorter) ++shorter;
  }
  if (shorter > 0) {
    R.Warnf(
        "the virtual network segment {} is more specific than {} of this machine's own route(s), so traffic to the "
        "overlapping part of your own network will go through the tunnel while it is connected",
        segment, shorter);
  }
  return corelib::Ok();
}

NetLink::NetLink(DNSUpdater updateDNS) : updateDNS_(std::move(updateDNS)) {
  if (!updateDNS_) updateDNS_ = [] { (void)::utils::dns::UpdateDNS(); };
}

NetLink::~NetLink() { stopMonitor(); }

std::unique_ptr<NetLink> InitNetLink(DNSUpdater updateDNS) { return std::make_unique<NetLink>(std::move(updateDNS)); }

corelib::Result<int> NetLink::rulePriority() {
  // A freed number was a bypass rule's or a pin's, below every proxy rule of
  // the build, which is all its next holder (the same kind) needs.
  if (!freed_.empty()) {
    const int p = *freed_.rbegin();
    freed_.erase(p);
    return p;
  }
  if (priority_ - 1 <= dnsBypassPriority) {
    return Fail(corelib::Errorf("no rule priority left above the DNS bypass rule at {}", dnsBypassPriority));
  }
  return --priority_;
}

corelib::Result<void> NetLink::addMainRoute(const KelmRouter& r, bool proxy) {
  auto link = nl::LinkByName(r.Dev);
  if (!link.has_value()) return Fail(link.error());
  nl::Route route;
  route.link_index = link->index;
  route.dst = r.Dst;
  route.table = mainTableID;
  auto created = nl::RouteCreate(route);
  if (!created.has_value()) {
    R.Errorf("add route [{}] failed: {}", route.String(), created.error());
    unwindRoutes();
    return Fail(created.error());
  }
  if (!*created) {
    // Not ours: it stays when the tunnel goes.
    R.Debugf("route [{}] already exists, skipping", route.String());
    return corelib::Ok();
  }
  if (proxy) R.Debugf("add route [{}] successfully", route.String());
  proxyRoutes_[r.Dst.String()] = route;
  return corelib::Ok();
}

void NetLink::unwindRoutes() {
  for (const auto& [key, route] : proxyRoutes_) (void)nl::RouteDel(route);
  proxyRoutes_.clear();
}

void NetLink::unwindProxyRules() {
  // Lowest priority first: the kernel keeps rules sorted, so each deletion
  // then finds its rule at the front of the list.
  std::vector<const RuleRecord*> order;
  for (const auto& [key, rule] : proxyRule_) order.push_back(&rule);
  std::sort(order.begin(), order.end(), [](const RuleRecord* a, const RuleRecord* b) { return *a->priority < *b->priority; });
  for (const RuleRecord* rule_ptr : order) {
    const RuleRecord& rule = *rule_ptr;
    nl::Rule r;
    r.table = static_cast<uint32_t>(rule.table);
    r.dst = rule.dst;
    r.priority = static_cast<uint32_t>(*rule.priority);
    (void)nl::RuleDel(r);
  }
  proxyRule_.clear();
}

corelib::Result<void> NetLink::CreateRouteSystem(const std::optional<corelib::IPAddr>& managerIP,
                                                 const std::optional<corelib::IPAddr>& serviceNodeIP,
                                                 const std::vector<KelmRouter>& proxyNets,
                                                 const std::vector<KelmRouter>& gateWayNets,
                                                 const std::string& segment) {
  std::unique_lock lock(mu_);
  // A local route exactly as specific as the overlay segment is refused
  // before anything is installed.
  const std::vector<std::string> ownDevices = ownDeviceNames({proxyNets, gateWayNets});
  segment_ = segment;
  ownDevices_ = ownDevices;
  if (!segment.empty()) {
    auto guard = classifySegmentOverlap(segment, ownDevices);
    if (!guard.has_value()) return guard;
  }

  // Nothing of an earlier build is in place (the rebuild after a port change
  // follows a tear-down): its rule numbers are all free again. Numbers given
  // back lie below an earlier build's proxy rules, never fit for this one's.
  if (!rulesInstalled()) priority_ = mainPriority - 1;
  freed_.clear();

  // Route mode, unless a routed network holds the manager or the node: then
  // rule mode, with a main-table rule that keeps that address out.
  if (auto r = chooseMode(managerIP, serviceNodeIP, proxyNets); !r.has_value()) return r;

  // The main-table routes of the tunnel, whose addresses the manager and the
  // node must be kept out of: the segment's prefix route (made with the
  // device's address), the gateway, and in route mode the routed networks.
  tunnelNets_.clear();
  if (auto seg = corelib::IPNet::ParseCIDR(segment); seg.has_value()) tunnelNets_.push_back(*seg);
  for (const KelmRouter& g : gateWayNets) tunnelNets_.push_back(g.Dst);
  if (systemType_ == "route") {
    for (const KelmRouter& p : proxyNets) tunnelNets_.push_back(p.Dst);
  }

  // What keeps the manager and the node outside comes first; the routes
  // into the device that would take them (the overlay gateway's, the
  // prefix of the device's address) only after it.
  const OwnAddrs own{{managerIP, "Manager"}, {serviceNodeIP, "ServiceNode"}};
  auto built = systemType_ == "route" ? buildRouteMode(proxyNets, own, ownDevices)
                                      : buildRuleMode(proxyNets, own, ownDevices, segment);
  if (!built.has_value()) return built;
  auto into = addDeviceRoutes(gateWayNets, ownDevices);
  if (!into.has_value()) {
    // The tear-down takes the lock itself and joins the watcher.
    lock.unlock();
    (void)DeleteRouteSystem();
  }
  return into;
}

corelib::Result<void> NetLink::addDeviceRoutes(const std::vector<KelmRouter>& gateWayNets,
                                               const std::vector<std::string>& ownDevices) {
  // The overlay gateway through the virtual device.
  for (const KelmRouter& g : gateWayNets) {
    auto r = addMainRoute(g, false);
    if (!r.has_value()) return r;
  }
  // An address a device was given without its prefix route: that route,
  // as the kernel would have made it.
  for (const std::string& name : ownDevices) {
    auto link = nl::LinkByName(name);
    if (!link.has_value()) continue;
    auto addrs = nl::AddrList(AF_INET, link->index);
    if (!addrs.has_value()) return Fail(addrs.error());
    for (const nl::Addr& a : *addrs) {
      if (!a.noPrefixRoute || a.prefix_len >= 32) continue;
      nl::Route route;
      route.link_index = link->index;
      route.dst = corelib::IPNet::Of(a.ip, a.prefix_len);
      route.src = a.ip;
      route.scope = RT_SCOPE_LINK;
      route.protocol = RTPROT_KERNEL;
      route.table = mainTableID;
      auto created = nl::RouteCreate(route);
      if (!created.has_value()) {
        R.Errorf("add route [{}] failed: {}", route.String(), created.error());
        return Fail(created.error());
      }
      if (*created) prefixRoutes_.push_back(route);
    }
  }
  return corelib::Ok();
}

corelib::Result<void> NetLink::chooseMode(const std::optional<corelib::IPAddr>& managerIP,
                                          const std::optional<corelib::IPAddr>& serviceNodeIP,
                                          const std::vector<KelmRouter>& proxyNets) {
  proxyNets_ = proxyNets;
  systemType_ = "route";
  const std::string m = HostKey(managerIP);
  const std::string n = HostKey(serviceNodeIP);
  managerKey_ = m;
  nodeKey_ = n;
  for (const KelmRouter& p : proxyNets) {
    const std::string net = p.Dst.String();
    for (const auto& [ip, key, who] : {std::tuple{managerIP, m, "Manager"}, std::tuple{serviceNodeIP, n, "ServiceNode"}}) {
      if (localRules_.count(key) != 0) continue;
      if (ip.has_value() && ip->Is6()) {
        if (p.Dst.Contains(*ip)) return Fail(v6InsideTunnel(who, *ip, net));
        continue;
      }
      auto inside = ::utils::IPv4Contains(net, key);
      if (!inside.has_value()) return Fail(inside.error());
      if (!*inside) continue;
      R.Infof("{}'s IP range [{}] is included within the proxy network [{}], redirecting it...", who, key, net);
      systemType_ = "rule";
      auto dst = corelib::IPNet::ParseCIDR(key);
      if (!dst.has_value()) return Fail(dst.error());
      localRules_[key] = RuleRecord{mainTableID, *dst, std::nullopt};
    }
  }
  return corelib::Ok();
}

// Route mode: the routed networks in the main table, and pins that keep the
// manager and the node out of the tunnel.
corelib::Result<void> NetLink::buildRouteMode(const std::vector<KelmRouter>& proxyNets, const OwnAddrs& own,
                                              const std::vector<std::string>& ownDevices) {
  for (const KelmRouter& p : proxyNets) {
    auto r = addMainRoute(p, true);
    if (!r.has_value()) return r;
  }
  UndoGuard undo([this] { unwindRoutes(); });
  // The segment's and the gateway's routes must not take the manager or
  // the node into the tunnel either.
  auto pins = findPins(own, ownDevices);
  if (!pins.has_value()) return Fail(pins.error());
  if (auto r = installPins(std::move(*pins), false); !r.has_value()) return r;
  undo.Release();
  // Only the pins need watching in route mode: they follow the main table.
  if (!pins_.empty()) monitor();
  return corelib::Ok();
}

// Rule mode: the routed networks in a table of their own, reached by rules.
corelib::Result<void> NetLink::buildRuleMode(const std::vector<KelmRouter>& proxyNets, const OwnAddrs& own,
                                             const std::vector<std::string>& ownDevices, const std::string& segment) {
  // Recorded before the table is touched, so that a crash from here on has
  // the next start empty it and remove every rule to it; then start from an
  // empty table and no rules to it.
  (void)config::SetKelmTable(kelmTableID);
  tableInUse_ = true;
  (void)dutils::FlushIPRuleForTable(kelmTableID);
  (void)dutils::RemoveRouteTable(kelmTableID);

  // A failure takes back what the build has reached, newest first.
  enum class Reached { Routes, ProxyRules, Pins } reached = Reached::Routes;
  UndoGuard undo([this, &reached] {
    if (reached >= Reached::Pins) unwindPins();
    if (reached >= Reached::ProxyRules) unwindProxyRules();
    unwindRoutes();
  });

  if (auto r = dutils::AddDefaultRoute(kelmTableID, proxyNets.front().Dev); !r.has_value()) {
    R.Errorf("add default route failed: {}", r.error());
    return r;
  }

  auto local = ::utils::ListMainTableLocalRoutes();
  if (!local.has_value()) {
    R.Errorf("list main local route failed: {}", local.error());
    return Fail(local.error());
  }
  {
    std::string listed;
    for (const nl::Route& r : *local) listed += (listed.empty() ? "" : " ") + r.String();
    R.Debugf("====================== add route: [{}]", listed);
  }
  for (const Err& e : ::utils::AddRoutesToTable(*local, kelmTableID)) R.Warnf("{}; leaving it on the tunnel default", e);
  mirrorRoutesInside(segment, ownDevices);

  reached = Reached::ProxyRules;
  for (const KelmRouter& p : proxyNets) {
    auto prio = rulePriority();
    corelib::Result<void> added = prio.has_value() ? addProxyRule(*prio, p.Dst) : corelib::Result<void>(Fail(prio.error()));
    if (!added.has_value()) {
      R.Errorf("add proxy ip rule failed: {}", added.error());
      return added;
    }
    proxyRule_[p.Dst.String()] = RuleRecord{kelmTableID, p.Dst, *prio};
  }

  // An address that the segment's or the gateway's route in the main table
  // would take into the tunnel cannot be sent there by a bypass rule: it is
  // pinned instead.
  auto pins = findPins(own, ownDevices);
  if (!pins.has_value()) return Fail(pins.error());
  for (const auto& [key, pin] : *pins) localRules_.erase(key);
  if (auto r = installPins(std::move(*pins), true); !r.has_value()) return r;

  reached = Reached::Pins;
  std::vector<std::string> keys;
  for (const auto& [key, rule] : localRules_) keys.push_back(key);
  if (auto r = addBypassRules(keys); !r.has_value()) return r;

  undo.Release();
  monitor();
  return corelib::Ok();
}

void NetLink::mirrorRoutesInside(const std::string& segment, const std::vector<std::string>& ownDevices) {
  if (segment.empty()) return;
  auto inside = ::utils::ListMainTableRoutesInside(segment, ownDevices);
  if (!inside.has_value()) {
    R.Warnf("could not enumerate local routes inside {}: {}; they will follow the tunnel", segment, inside.error());
  } else if (!inside->empty()) {
    R.Infof(
        "mirroring {} local route(s) inside {}: they are already locally meaningful and the virtual network cannot "
        "reach them",
        inside->size(), segment);
    for (const Err& e : ::utils::AddRoutesToTable(*inside, kelmTableID)) {
      R.Warnf("{}; that slice of {} will follow the tunnel instead", e, segment);
    }
  }
}

corelib::Result<std::map<std::string, Pin>> NetLink::findPins(const OwnAddrs& addrs,
                                                             const std::vector<std::string>& ownDevices) const {
  // The tunnel's routes as they will stand: a device's prefix route may come
  // only once the device is up, after this build.
  auto coveredByTunnel = [&](const corelib::IPAddr& ip) -> std::optional<std::string> {
    for (const corelib::IPNet& n : tunnelNets_) {
      if (n.Contains(ip)) return n.String();
    }
    return std::nullopt;
  };
  std::map<std::string, Pin> out;
  const std::vector<int> own = linkIndexes(ownDevices);
  if (own.empty()) return out;
  std::optional<std::vector<nl::Route>> routes4, routes6;
  for (const auto& [ip, who] : addrs) {
    if (!ip.has_value()) continue;
    const std::string key = HostKey(ip);
    if (out.count(key) != 0 || pins_.count(key) != 0) continue;
    std::optional<std::vector<nl::Route>>& routes = ip->Is4() ? routes4 : routes6;
    if (!routes.has_value()) {
      auto listed = nl::RouteList(ip->Is4() ? AF_INET : AF_INET6, mainTableID);
      if (!listed.has_value()) return Fail(listed.error());
      routes = std::move(*listed);
    }
    std::optional<std::string> tunnelRoute = coveredByTunnel(*ip);
    if (!tunnelRoute.has_value()) {
      const nl::Route* now = bestMainRoute(*routes, *ip, {});
      if (now != nullptr && std::find(own.begin(), own.end(), now->link_index) != own.end()) tunnelRoute = DstText(*now);
    }
    if (!tunnelRoute.has_value()) continue;
    if (ip->Is6()) return Fail(v6InsideTunnel(who, *ip, *tunnelRoute));
    const nl::Route* outside = bestMainRoute(*routes, *ip, own);
    if (outside == nullptr || outside->type != RTN_UNICAST || outside->link_index == 0) {
      return Fail(corelib::Errorf(
          "the {} address {} lies inside the tunnel's route {}, and this machine has no route of its own to keep it "
          "outside the tunnel",
          std::string_view(who) == "Manager" ? "manager's" : "service node's", ip->String(), *tunnelRoute));
    }
    R.Infof("{}'s IP [{}] lies inside the tunnel's route [{}], keeping it on its own route [{}]", who, key,
            *tunnelRoute, outside->String());
    Pin pin;
    pin.who = who;
    pin.rule = RuleRecord{kelmTableID, corelib::IPNet::Host(*ip), std::nullopt};
    pin.route = pinRoute(*ip, *outside);
    pin.backstop.dst = corelib::IPNet::Host(*ip);
    pin.backstop.type = RTN_UNREACHABLE;
    pin.backstop.priority = pinBackstopMetric;
    pin.backstop.table = kelmTableID;
    out[key] = pin;
  }
  return out;
}

corelib::Result<void> NetLink::installPins(std::map<std::string, Pin> pins, bool keepTable) {
  if (pins.empty()) return corelib::Ok();
  if (!keepTable) {
    (void)config::SetKelmTable(kelmTableID);
    tableInUse_ = true;
    (void)dutils::FlushIPRuleForTable(kelmTableID);
    (void)dutils::RemoveRouteTable(kelmTableID);
  }
  std::vector<std::string> added;
  // The caller logs the failure (the route system's, or the manager's
  // address); the error says which address it was.
  auto fail = [&](const std::string& failed, const Err& err) -> corelib::Result<void> {
    for (const std::string& key : added) {
      const Pin& pin = pins_[key];
      (void)dutils::DeleteIPRule(kelmTableID, *pin.rule.priority);
      (void)nl::RouteDel(pin.route);
      (void)nl::RouteDel(pin.backstop);
      pins_.erase(key);
    }
    return Fail(corelib::Wrapf(err, "keep {} outside the tunnel", failed));
  };
  for (auto& [key, pin] : pins) {
    // The backstop first: from the rule's first moment on, the address has
    // an answer in the table whatever happens to its route.
    if (auto r = nl::RouteCreate(pin.backstop); !r.has_value()) return fail(key, r.error());
    if (auto r = nl::RouteCreate(pin.route); !r.has_value()) {
      (void)nl::RouteDel(pin.backstop);
      return fail(key, r.error());
    }
    auto undoRoutes = [&pin] {
      (void)nl::RouteDel(pin.route);
      (void)nl::RouteDel(pin.backstop);
    };
    auto prio = rulePriority();
    if (!prio.has_value()) {
      undoRoutes();
      return fail(key, prio.error());
    }
    pin.rule.priority = *prio;
    if (auto r = dutils::AddIPRule(kelmTableID, *prio, key); !r.has_value()) {
      undoRoutes();
      return fail(key, r.error());
    }
    pins_[key] = pin;
    added.push_back(key);
  }
  return corelib::Ok();
}

void NetLink::unwindPins() {
  for (const auto& [key, pin] : pins_) {
    (void)dutils::DeleteIPRule(kelmTableID, *pin.rule.priority);
    (void)nl::RouteDel(pin.route);
    (void)nl::RouteDel(pin.backstop);
  }
  pins_.clear();
}

corelib::Result<void> NetLink::addBypassRules(const std::vector<std::string>& keys) {
  if (keys.empty()) return corelib::Ok();
  // Numbered and recorded before any is added, so that a crash from here on
  // has the next start remove them.
  std::vector<config::RuleConfig> recs;
  for (const std::string& key : keys) {
    auto prio = rulePriority();
    if (!prio.has_value()) {
      R.Errorf("add local ip rule failed: {}", prio.error());
      for (const std::string& k : keys) localRules_[k].priority.reset();
      return Fail(prio.error());
    }
    localRules_[key].priority = *prio;
    recs.push_back(config::RuleConfig{mainTableID, *prio});
  }
  (void)config::AddLocalRules(recs);
  for (size_t i = 0; i < keys.size(); ++i) {
    const RuleRecord& rule = localRules_[keys[i]];
    auto added = dutils::AddIPRule(mainTableID, *rule.priority, rule.dst.String());
    if (!added.has_value()) {
      R.Errorf("add local ip rule failed: {}", added.error());
      for (size_t j = 0; j < i; ++j) (void)dutils::DeleteIPRule(mainTableID, *localRules_[keys[j]].priority);
      for (const std::string& k : keys) localRules_[k].priority.reset();
      forgetRules(recs);
      return added;
    }
  }
  return corelib::Ok();
}

corelib::Result<void> NetLink::AddManagerIP(const std::optional<corelib::IPAddr>& managerIP) {
  std::lock_guard lock(mu_);
  if (systemType_.empty()) return corelib::Ok();
  // A new connection to the manager: the pins are looked at again, whatever
  // the watcher has seen (or not) since.
  followPinsLocked();
  // In either mode the new manager may lie inside the segment's route.
  auto pins = findPins({{managerIP, "Manager"}}, ownDevices_);
  if (!pins.has_value()) return Fail(pins.error());
  const bool pinned = !pins->empty();
  if (auto r = installPins(std::move(*pins), tableInUse_); !r.has_value()) return r;
  if (!pins_.empty()) monitor();

  const std::string m = HostKey(managerIP);
  if (systemType_ == "rule" && !pinned) {
    std::vector<std::string> fresh;
    for (const KelmRouter& p : proxyNets_) {
      if (localRules_.count(m) != 0 || pins_.count(m) != 0) continue;
      if (managerIP.has_value() && managerIP->Is6()) {
        if (p.Dst.Contains(*managerIP)) return Fail(v6InsideTunnel("Manager", *managerIP, p.Dst.String()));
        continue;
      }
      const std::string net = p.Dst.String();
      auto inside = ::utils::IPv4Contains(net, m);
      if (!inside.has_value()) return Fail(inside.error());
      if (!*inside) continue;
      R.Infof("Manager's IP range [{}] is included within the proxy network [{}], redirecting it...", m, net);
      auto dst = corelib::IPNet::ParseCIDR(m);
      if (!dst.has_value()) return Fail(dst.error());
      localRules_[m] = RuleRecord{mainTableID, *dst, std::nullopt};
      fresh.push_back(m);
    }
    if (auto r = addBypassRules(fresh); !r.has_value()) {
      // None of this call's rules is in place.
      for (const std::string& k : fresh) localRules_.erase(k);
      return r;
    }
  }

  // The earlier manager's address is no longer the manager's: its traffic
  // follows the tunnel's routes again, unless it is the node's too.
  if (m != managerKey_) {
    if (managerKey_ != nodeKey_) dropKeptOutside(managerKey_);
    managerKey_ = m;
  }
  return corelib::Ok();
}

void NetLink::dropKeptOutside(const std::string& key) {
  if (auto it = pins_.find(key); it != pins_.end()) {
    const int prio = *it->second.rule.priority;
    (void)dutils::DeleteIPRule(kelmTableID, prio);
    (void)nl::RouteDel(it->second.route);
    (void)nl::RouteDel(it->second.backstop);
    pins_.erase(it);
    freed_.insert(prio);
  }
  if (auto it = localRules_.find(key); it != localRules_.end()) {
    if (it->second.priority.has_value()) {
      const int prio = *it->second.priority;
      (void)dutils::DeleteIPRule(mainTableID, prio);
      forgetRules({config::RuleConfig{mainTableID, prio}});
      freed_.insert(prio);
    }
    localRules_.erase(it);
  }
}

bool NetLink::rulesInstalled() const {
  if (!proxyRule_.empty() || !pins_.empty()) return true;
  for (const auto& [key, rule] : localRules_) {
    if (rule.priority.has_value()) return true;
  }
  return false;
}

std::map<std::string, Pin> NetLink::Pins() const {
  std::lock_guard lock(mu_);
  return pins_;
}

corelib::Result<void> NetLink::DeleteRouteSystem() {
  // Joined before the lock is taken: the watcher may be waiting for it.
  stopMonitor();
  std::lock_guard lock(mu_);
  if (systemType_.empty()) return corelib::Ok();
  // The routes into the device first, then what kept the manager and the
  // node out of them.
  for (const nl::Route& route : prefixRoutes_) (void)nl::RouteDel(route);
  prefixRoutes_.clear();
  for (const auto& [key, route] : proxyRoutes_) (void)nl::RouteDel(route);
  proxyRoutes_.clear();
  if (tableInUse_) {
    // The proxy rules and the pins all look up the table.
    (void)dutils::FlushIPRuleForTable(kelmTableID);
    (void)dutils::RemoveRouteTable(kelmTableID);
    (void)config::SetKelmTable(0);
    tableInUse_ = false;
  }
  pins_.clear();
  proxyRule_.clear();
  std::vector<config::RuleConfig> recs;
  for (const auto& [key, rule] : localRules_) {
    // A rule that never got a priority was never installed.
    if (!rule.priority.has_value()) continue;
    (void)dutils::DeleteIPRule(mainTableID, *rule.priority);
    recs.push_back(config::RuleConfig{mainTableID, *rule.priority});
  }
  forgetRules(recs);
  localRules_.clear();
  // No rule of this router is left: the next build numbers from the top
  // again, however often the routes are rebuilt.
  priority_ = mainPriority - 1;
  freed_.clear();
  return corelib::Ok();
}

}  // namespace client::daemon::provider::router
