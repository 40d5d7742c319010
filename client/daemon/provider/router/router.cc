#include "client/daemon/provider/router/router.h"

#include <algorithm>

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

// The key of an address: "a.b.c.d/32" ("<nil>/32" for an absent one, which
// no containment test accepts).
std::string HostKey(const std::optional<corelib::IPAddr>& ip) {
  return ip.has_value() ? ::utils::NetIP2Cidr(*ip) : "<nil>/32";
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
  // 1-2: the overlap guard, before anything is installed.
  const std::vector<std::string> ownDevices = ownDeviceNames({proxyNets, gateWayNets});
  {
    std::lock_guard lock(watchMu_);
    segment_ = segment;
    ownDevices_ = ownDevices;
  }
  if (!segment.empty()) {
    auto guard = classifySegmentOverlap(segment, ownDevices);
    if (!guard.has_value()) return guard;
  }

  // 3-4: the mode.
  proxyNets_ = proxyNets;
  systemType_ = "route";
  const std::string m = HostKey(managerIP);
  const std::string n = HostKey(serviceNodeIP);
  for (const KelmRouter& p : proxyNets) {
    const std::string net = p.Dst.String();
    for (const auto& [key, who] : {std::pair{m, "Manager"}, std::pair{n, "ServiceNode"}}) {
      if (localRules_.count(key) != 0) continue;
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

  // 5: the overlay gateway through the virtual device.
  for (const KelmRouter& g : gateWayNets) {
    auto r = addMainRoute(g, false);
    if (!r.has_value()) return r;
  }

  // 6: route mode.
  if (systemType_ == "route") {
    for (const KelmRouter& p : proxyNets) {
      auto r = addMainRoute(p, true);
      if (!r.has_value()) return r;
    }
    return corelib::Ok();
  }

  // 7: rule mode. Start from an empty table and no rules to it.
  (void)dutils::FlushIPRuleForTable(kelmTableID);
  (void)dutils::RemoveRouteTable(kelmTableID);

  if (auto r = dutils::AddDefaultRoute(kelmTableID, proxyNets.front().Dev); !r.has_value()) {
    R.Errorf("add default route failed: {}", r.error());
    unwindRoutes();
    return r;
  }

  auto local = ::utils::ListMainTableLocalRoutes();
  if (!local.has_value()) {
    R.Errorf("list main local route failed: {}", local.error());
    unwindRoutes();
    return Fail(local.error());
  }
  {
    std::string listed;
    for (const nl::Route& r : *local) listed += (listed.empty() ? "" : " ") + r.String();
    R.Debugf("====================== add route: [{}]", listed);
  }
  for (const Err& e : ::utils::AddRoutesToTable(*local, kelmTableID)) R.Warnf("{}; leaving it on the tunnel default", e);

  if (!segment.empty()) {
    auto inside = ::utils::ListMainTableRoutesInside(segment, ownDevices);
    if (!inside.has_value()) {
      R.Warnf("could not enumerate local routes inside {}: {}; they will follow the tunnel", segment,
              inside.error());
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

  for (const KelmRouter& p : proxyNets) {
    auto prio = rulePriority();
    corelib::Result<void> added = prio.has_value() ? addProxyRule(*prio, p.Dst) : corelib::Result<void>(Fail(prio.error()));
    if (!added.has_value()) {
      R.Errorf("add proxy ip rule failed: {}", added.error());
      unwindProxyRules();
      unwindRoutes();
      return added;
    }
    proxyRule_[p.Dst.String()] = RuleRecord{kelmTableID, p.Dst, *prio};
  }

  std::vector<std::string> addedBypass;
  for (auto& [key, rule] : localRules_) {
    auto prio = rulePriority();
    corelib::Result<void> added;
    if (prio.has_value()) {
      rule.priority = *prio;
      added = dutils::AddIPRule(mainTableID, *prio, rule.dst.String());
    } else {
      added = Fail(prio.error());
    }
    if (!added.has_value()) {
      R.Errorf("add local ip rule failed: {}", added.error());
      for (const std::string& k : addedBypass) (void)dutils::DeleteIPRule(mainTableID, *localRules_[k].priority);
      unwindProxyRules();
      unwindRoutes();
      return added;
    }
    addedBypass.push_back(key);
  }

  monitor();
  return corelib::Ok();
}

corelib::Result<void> NetLink::AddManagerIP(const std::optional<corelib::IPAddr>& managerIP) {
  if (systemType_ != "rule") return corelib::Ok();
  const std::string m = HostKey(managerIP);
  std::vector<std::string> fresh;
  for (const KelmRouter& p : proxyNets_) {
    if (localRules_.count(m) != 0) continue;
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
  for (size_t i = 0; i < fresh.size(); ++i) {
    RuleRecord& rule = localRules_[fresh[i]];
    auto prio = rulePriority();
    corelib::Result<void> added;
    if (prio.has_value()) {
      rule.priority = *prio;
      added = dutils::AddIPRule(mainTableID, *prio, fresh[i]);
    } else {
      added = Fail(prio.error());
    }
    if (!added.has_value()) {
      R.Errorf("add local ip rule failed: {}", added.error());
      // Take back every rule of this call: none of them is in place.
      for (size_t j = 0; j < fresh.size(); ++j) {
        if (j < i) (void)dutils::DeleteIPRule(mainTableID, *localRules_[fresh[j]].priority);
        localRules_.erase(fresh[j]);
      }
      return added;
    }
  }
  return corelib::Ok();
}

corelib::Result<void> NetLink::DeleteRouteSystem() {
  if (systemType_.empty()) return corelib::Ok();
  if (systemType_ == "rule") {
    stopMonitor();
    (void)dutils::FlushIPRuleForTable(kelmTableID);
    (void)dutils::RemoveRouteTable(kelmTableID);
    for (const auto& [key, rule] : localRules_) {
      // A rule that never got a priority was never installed.
      if (rule.priority.has_value()) (void)dutils::DeleteIPRule(mainTableID, *rule.priority);
    }
    proxyRule_.clear();
    localRules_.clear();
  }
  for (const auto& [key, route] : proxyRoutes_) (void)nl::RouteDel(route);
  proxyRoutes_.clear();
  return corelib::Ok();
}

}  // namespace client::daemon::provider::router
