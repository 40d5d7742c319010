// The routing tables and rule priorities the daemon uses, in one place: the
// router hands out rule numbers between them, and the core's DNS bypass rule
// sits at the bottom of that range.
#pragma once

#include "utils/netlink/netlink.h"

namespace client::daemon::provider::router {

inline constexpr int kelmTableID = 51820;
// The main table, as the router's rule records and the rule helpers count it.
inline constexpr int mainTableID = ::utils::netlink::kMainTable;
inline constexpr int mainPriority = 32766;
// Priority of the core's DNS bypass rule, "fwmark dnsMark lookup main".
// Rules at or below it would take precedence over it, so the router's rule
// counter stops above it.
inline constexpr int dnsBypassPriority = 10000;

}  // namespace client::daemon::provider::router
