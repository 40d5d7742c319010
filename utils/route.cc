/*
 * Reads the main routing table to copy connected routes into another table and to find the routes
 * that collide with an overlay segment. The two segment queries share one path: ListAgainst parses
 * the segment and fetches the routes, excludeDevices drops those on the caller's own devices, and
 * classifyOverlaps or routesInside picks from the rest. Nothing is cached, so each result is a
 * snapshot that the kernel's table may outdate.
 */
#include "utils/route.h"

#include <algorithm>

#include "corelib/base/quote.h"

namespace utils {

using corelib::Err;
using corelib::Fail;
using corelib::IPNet;
using netlink::Route;

corelib::Result<std::vector<Route>> ListMainTableLocalRoutes() {
  auto routes = netlink::RouteList(AF_UNSPEC, netlink::kMainTable);
  if (!routes.has_value()) return Fail(routes.error());
  std::vector<Route> out;
  for (const Route& r : *routes) {
    if (r.dst.has_value() && r.dst->prefix_len >= 1 && !r.gw.has_value() && r.scope == RT_SCOPE_LINK) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Err> AddRoutesToTable(const std::vector<Route>& routes, uint32_t tableID) {
  std::vector<Err> errs;
  for (const Route& r : routes) {
    // Metric, type and protocol are not carried over and take Route's defaults. A failed route is
    // recorded and the loop goes on, while one already in the table counts as added.
    Route copy;
    copy.link_index = r.link_index;
    copy.dst = r.dst;
    copy.src = r.src;
    copy.gw = r.gw;
    copy.scope = r.scope;
    copy.family = r.Family();
    copy.table = tableID;
    auto res = netlink::RouteAdd(copy);
    if (!res.has_value()) {
      errs.push_back(corelib::Wrapf(res.error(), "mirror connected route {} (link {}) into table {}",
                                    r.dst.has_value() ? r.dst->String() : "<nil>", r.link_index, tableID));
    }
  }
  return errs;
}

bool prefixesOverlap(const IPNet& a, const IPNet& b) { return a.Contains(b.ip) || b.Contains(a.ip); }

namespace {

bool IsUsableV4(const Route& r) { return r.dst.has_value() && r.dst->ip.Is4() && !r.dst->ip.IsUnspecified(); }

struct Listing {
  IPNet seg;
  std::vector<Route> routes;
};

corelib::Result<Listing> ListAgainst(const std::string& segment) {
  auto seg = IPNet::ParseCIDR(segment);
  if (!seg.has_value()) return Fail(corelib::Wrapf(seg.error(), "segment {}", corelib::Quote(segment)));
  auto routes = netlink::RouteList(AF_UNSPEC, netlink::kMainTable);
  if (!routes.has_value()) return Fail(corelib::Wrap(routes.error(), "list main table routes"));
  return Listing{*seg, std::move(*routes)};
}

}  // namespace

std::vector<SegmentOverlap> classifyOverlaps(const std::vector<Route>& routes, const IPNet& segNet, int segBits) {
  std::vector<SegmentOverlap> out;
  for (const Route& r : routes) {
    if (!IsUsableV4(r) || !prefixesOverlap(*r.dst, segNet)) continue;
    SegmentOverlap o;
    o.Route = r.dst->String();
    o.linkIndex = r.link_index;
    if (r.dst->prefix_len == segBits) {
      o.Verdict = OverlapEqual;
    } else if (r.dst->prefix_len < segBits) {
      o.Verdict = OverlapShorter;
    } else {
      o.Verdict = OverlapMoreSpecific;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<Route> excludeDevices(const std::vector<Route>& routes, const std::vector<std::string>& devices) {
  std::vector<int> skip;
  for (const std::string& name : devices) {
    if (name.empty()) continue;
    // Routes carry only an index, so names are resolved first. A name whose lookup fails is passed
    // over, and its routes, if any, stay in.
    if (auto l = netlink::LinkByName(name); l.has_value()) skip.push_back(l->index);
  }
  if (skip.empty()) return routes;
  std::vector<Route> out;
  for (const Route& r : routes) {
    if (std::find(skip.begin(), skip.end(), r.link_index) == skip.end()) out.push_back(r);
  }
  return out;
}

std::vector<Route> routesInside(const std::vector<Route>& routes, const IPNet& segNet, int segBits) {
  std::vector<Route> out;
  for (const Route& r : routes) {
    if (IsUsableV4(r) && r.dst->prefix_len > segBits && segNet.Contains(r.dst->ip)) out.push_back(r);
  }
  return out;
}

corelib::Result<std::vector<SegmentOverlap>> ClassifySegmentOverlap(const std::string& segment,
                                                                    const std::vector<std::string>& ownDevices) {
  auto l = ListAgainst(segment);
  if (!l.has_value()) return Fail(l.error());
  std::vector<SegmentOverlap> out =
      classifyOverlaps(excludeDevices(l->routes, ownDevices), l->seg, l->seg.prefix_len);
  for (SegmentOverlap& o : out) {
    // The link may vanish after the routes were read; the overlap is still reported, only without
    // a device name.
    if (auto link = netlink::LinkByIndex(o.linkIndex); link.has_value()) o.Dev = link->name;
  }
  return out;
}

corelib::Result<std::vector<Route>> ListMainTableRoutesInside(const std::string& segment,
                                                              const std::vector<std::string>& ownDevices) {
  auto l = ListAgainst(segment);
  if (!l.has_value()) return Fail(l.error());
  return routesInside(excludeDevices(l->routes, ownDevices), l->seg, l->seg.prefix_len);
}

}  // namespace utils
