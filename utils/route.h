// Route helpers of the policy router: the machine's own routes in the main
// table, copies of them into another table, and how they overlap the
// tunnel's overlay segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/base/ip.h"
#include "utils/netlink/netlink.h"

namespace utils {

enum OverlapVerdict : int {
  OverlapMoreSpecific = 0,  // the route's prefix is longer than the segment's
  OverlapEqual = 1,         // same prefix length
  OverlapShorter = 2,       // the route's prefix is shorter: the segment shadows part of it
};

// One local route that overlaps the segment.
struct SegmentOverlap {
  std::string Route;  // the route's destination
  std::string Dev;    // its device's name; empty when the device is gone
  OverlapVerdict Verdict = OverlapMoreSpecific;
  int linkIndex = 0;
};

// The connected routes of the main table: a destination of length 1 or
// more, no gateway, link scope.
corelib::Result<std::vector<netlink::Route>> ListMainTableLocalRoutes();

// Copies device, destination, preferred source, gateway and scope of each
// route into tableID. One error per failed route, in list order.
std::vector<corelib::Err> AddRoutesToTable(const std::vector<netlink::Route>& routes, uint32_t tableID);

// The main-table IPv4 routes that overlap segment, leaving out routes on
// ownDevices.
corelib::Result<std::vector<SegmentOverlap>> ClassifySegmentOverlap(const std::string& segment,
                                                                    const std::vector<std::string>& ownDevices);

// The main-table IPv4 routes strictly inside segment, leaving out routes on
// ownDevices.
corelib::Result<std::vector<netlink::Route>> ListMainTableRoutesInside(const std::string& segment,
                                                                       const std::vector<std::string>& ownDevices);

// The pure steps of the two functions above.
std::vector<SegmentOverlap> classifyOverlaps(const std::vector<netlink::Route>& routes, const corelib::IPNet& segNet,
                                             int segBits);
std::vector<netlink::Route> excludeDevices(const std::vector<netlink::Route>& routes,
                                           const std::vector<std::string>& devices);
std::vector<netlink::Route> routesInside(const std::vector<netlink::Route>& routes, const corelib::IPNet& segNet,
                                         int segBits);
bool prefixesOverlap(const corelib::IPNet& a, const corelib::IPNet& b);

}  // namespace utils
