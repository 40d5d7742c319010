/*
 * Looks the link up by name once, then downs and deletes it by the index found.
 */
#include "utils/device.h"

#include "utils/netlink/netlink.h"

namespace utils {

void ResolveDeviceNameConflict(const std::string& devName) {
  auto link = netlink::LinkByName(devName);
  if (!link.has_value()) return;
  if (!netlink::LinkSetDown(link->index).has_value()) return;
  (void)netlink::LinkDel(link->index);
}

}  // namespace utils
