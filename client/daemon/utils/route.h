// Rule and table primitives of the policy router, and the arithmetic that
// turns the manager's network texts into route arguments.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/base/ip.h"

namespace client::daemon::utils {

// Deletes every IPv4 route of the table, ignoring failures. Always succeeds.
corelib::Result<void> RemoveRouteTable(int routeTableID);

// 0.0.0.0/0 through iFaceName into tableID; an existing one is success.
corelib::Result<void> AddDefaultRoute(int tableID, const std::string& iFaceName);

// Deletes every rule (of any family) that looks up routeTableID.
corelib::Result<void> FlushIPRuleForTable(int routeTableID);

// The rule "to dstNet lookup routeTableID" at priority (dstNet may be empty:
// every destination). An existing rule is success.
corelib::Result<void> AddIPRule(int routeTableID, int priority, const std::string& dstNet);

// Deletes the IPv4 rule with that table and priority. A negative priority
// (one never handed out) deletes nothing: without a priority the kernel would
// remove the first rule of that table it finds.
corelib::Result<void> DeleteIPRule(int routeTableID, int priority);

// The proxy networks in canonical form; 0.0.0.0/0 anywhere makes it the
// only result.
corelib::Result<std::vector<corelib::IPNet>> FormatProxyNetworks(const std::vector<std::string>& routeNetworks);

struct OverlayNets {
  corelib::IPNet gateway;  // the service node's overlay address as a /32
  corelib::IPNet segment;
};
corelib::Result<OverlayNets> OverlayGatewayAndSegment(const std::string& serviceVirtualIP,
                                                      const std::string& networkSegment);

// The prefix length of an IPv4 segment.
corelib::Result<int> SegmentPrefixLen(const std::string& networkSegment);

}  // namespace client::daemon::utils
