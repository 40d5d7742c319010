/*
 * Wraps netlink calls that add, list and delete routes and rules, and parses network texts into
 * checked IPNet values. The functions keep no state between calls: the table ID and priority given
 * when a rule is added are what finds it again for deletion. Parsing reports the offending text in
 * its errors, while bulk deletion carries on past single failures.
 */
#include "client/daemon/utils/route.h"

#include <cctype>

#include "corelib/base/quote.h"
#include "utils/netlink/netlink.h"

namespace client::daemon::utils {

namespace nl = ::utils::netlink;
using corelib::Err;
using corelib::Fail;
using corelib::IPNet;
using corelib::Quote;

namespace {

// An empty string counts as blank. The loop takes unsigned char because isspace is undefined for
// negative values, which a plain char can hold.
bool Blank(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

}  // namespace

corelib::Result<void> RemoveRouteTable(int routeTableID) {
  auto routes = nl::RouteList(AF_INET, static_cast<uint32_t>(routeTableID));
  // A table that can't be listed also counts as success, unlike in FlushIPRuleForTable, which
  // reports a failed listing.
  if (!routes.has_value()) return corelib::Ok();
  for (const nl::Route& r : *routes) (void)nl::RouteDel(r);
  return corelib::Ok();
}

corelib::Result<void> AddDefaultRoute(int tableID, const std::string& iFaceName) {
  auto link = nl::LinkByName(iFaceName);
  if (!link.has_value()) return Fail(corelib::Wrapf(link.error(), "get interface {} failed", iFaceName));
  nl::Route r;
  // The route refers to the interface by index, so the name is resolved on each call and the
  // interface must already exist.
  r.link_index = link->index;
  r.dst = IPNet::Of(corelib::IPAddr::FromV4(0), 0);
  r.table = static_cast<uint32_t>(tableID);
  auto res = nl::RouteAdd(r);
  if (!res.has_value()) return Fail(corelib::Wrap(res.error(), "add default route failed"));
  return corelib::Ok();
}

corelib::Result<void> FlushIPRuleForTable(int routeTableID) {
  auto rules = nl::RuleList(AF_UNSPEC);
  if (!rules.has_value()) return Fail(corelib::Wrap(rules.error(), "get rule list failed"));
  for (const nl::Rule& r : *rules) {
    // The listing covers all tables, so this comparison is what spares the rules of other tables.
    if (r.table == static_cast<uint32_t>(routeTableID)) (void)nl::RuleDel(r);
  }
  return corelib::Ok();
}

corelib::Result<void> AddIPRule(int routeTableID, int priority, const std::string& dstNet) {
  nl::Rule rule;
  rule.table = static_cast<uint32_t>(routeTableID);
  rule.priority = static_cast<uint32_t>(priority);
  if (!dstNet.empty()) {
    auto dst = IPNet::ParseCIDR(dstNet);
    if (!dst.has_value()) return Fail(dst.error());
    rule.dst = *dst;
    // The family has to match the destination's address. With an empty dstNet it stays at the
    // default of nl::Rule.
    rule.family = dst->ip.Is4() ? AF_INET : AF_INET6;
  }
  return nl::RuleAdd(rule);
}

corelib::Result<void> DeleteIPRule(int routeTableID, int priority) {
  // Checked before the cast below, which would turn -1 into the valid-looking priority 4294967295.
  if (priority < 0) return Fail(corelib::Errorf("rule of table {} has no priority: not deleted", routeTableID));
  nl::Rule rule;
  rule.table = static_cast<uint32_t>(routeTableID);
  rule.priority = static_cast<uint32_t>(priority);
  return nl::RuleDel(rule);
}

corelib::Result<std::vector<IPNet>> FormatProxyNetworks(const std::vector<std::string>& routeNetworks) {
  std::vector<IPNet> out;
  for (const std::string& text : routeNetworks) {
    auto n = IPNet::ParseCIDR(text);
    if (!n.has_value()) {
      return Fail(corelib::Wrapf(n.error(), "invalid proxy network {} (cidr form required)", Quote(text)));
    }
    if (n->String() == "0.0.0.0/0") return std::vector<IPNet>{*n};
    out.push_back(*n);
  }
  return out;
}

corelib::Result<OverlayNets> OverlayGatewayAndSegment(const std::string& serviceVirtualIP,
                                                      const std::string& networkSegment) {
  auto gw = IPNet::ParseCIDR(serviceVirtualIP + "/32");
  if (!gw.has_value()) return Fail(corelib::Wrapf(gw.error(), "service node virtual ip {}", Quote(serviceVirtualIP)));
  // Tested before parsing so that a missing segment gets its own message and not the one for a
  // malformed CIDR.
  if (Blank(networkSegment)) {
    return Fail(corelib::Errorf(
        "the Manager sent no segment for this network, so the tunnel has no overlay term and would reach only the "
        "node itself ({})",
        serviceVirtualIP));
  }
  auto seg = IPNet::ParseCIDR(networkSegment);
  if (!seg.has_value()) return Fail(corelib::Wrapf(seg.error(), "network segment {}", Quote(networkSegment)));
  if (!seg->Contains(gw->ip)) {
    return Fail(corelib::Errorf(
        "the service node's overlay address {} is not inside the network segment {} it was sent with: the two pushed "
        "values disagree",
        gw->ip.String(), seg->String()));
  }
  return OverlayNets{*gw, *seg};
}

corelib::Result<int> SegmentPrefixLen(const std::string& networkSegment) {
  if (Blank(networkSegment)) {
    return Fail(Err(
        "the Manager sent no segment for this network, so the overlay address has no prefix length to bind with"));
  }
  auto seg = IPNet::ParseCIDR(networkSegment);
  if (!seg.has_value()) return Fail(corelib::Wrapf(seg.error(), "network segment {}", Quote(networkSegment)));
  if (seg->Bits() != 32) return Fail(corelib::Errorf("network segment {} is not IPv4", Quote(networkSegment)));
  return seg->prefix_len;
}

}  // namespace client::daemon::utils
