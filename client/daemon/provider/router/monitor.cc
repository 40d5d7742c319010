// The route watcher: the pins follow the main table in either mode; in rule
// mode the tunnel's table keeps its copies of the machine's own routes as
// the main table has them, and the resolver is refreshed when the local
// addresses change.
//
// The kernel drops routes with their link or address without a word (no
// route notification when an IPv4 link goes down or is deleted), and adds a
// link's prefix route back when it comes up without a new local address. So
// the watcher listens to links, addresses and main-table routes alike and,
// after each burst of them, compares what it keeps with the tables as they
// stand, rather than acting on the notifications themselves.
#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "client/daemon/provider/router/router.h"
#include "corelib/log/log.h"
#include "utils/route.h"

namespace client::daemon::provider::router {

namespace nl = ::utils::netlink;
using corelib::log::R;
using namespace std::chrono_literals;

namespace {

// How long the watcher waits for the rest of a burst (a link that goes
// takes its addresses and routes with it, one notification each) before
// it looks at the tables, and how many it takes at most before it looks
// anyway.
constexpr auto kBurstQuiet = 20ms;
constexpr int kBurstMax = 512;

// What makes two routes the same copy: where they lead and how.
auto copyKey(const nl::Route& r) {
  return std::tuple{r.Family(), r.dst.has_value() ? r.dst->String() : std::string(), r.link_index,
                    r.gw.has_value() ? r.gw->String() : std::string(), r.src.has_value() ? r.src->String() : std::string()};
}

bool sameWayOut(const nl::Route& a, const nl::Route& b) {
  return a.link_index == b.link_index && a.gw == b.gw && a.src == b.src;
}

// The host route the kernel keeps in its local table for each address.
bool localHostRoute(const nl::Route& r) {
  return r.table == nl::kLocalTable && r.dst.has_value() && r.src.has_value() && r.dst->ip.String() == r.src->String();
}

}  // namespace

void NetLink::monitor() {
  if (rmRunning_.load()) {
    R.Debugf("[RouteMonitor] already start");
    return;
  }
  R.Debugf("[RouteMonitor] start");
  auto sub = nl::Subscription::Open(nl::Subscription::kRoutes | nl::Subscription::kAddrs | nl::Subscription::kLinks);
  if (!sub.has_value()) {
    R.Errorf("[RouteMonitor] failed: {}", sub.error());
    return;
  }
  if (rm_.joinable()) rm_.join();  // a watcher that ended on its own
  rmRunning_.store(true);
  const bool ruleMode = systemType_ == "rule";
  rm_ = std::jthread([this, s = std::move(*sub), ruleMode](std::stop_token stop) mutable {
    watch(stop, std::move(s), ruleMode);
  });
}

void NetLink::stopMonitor() {
  if (rm_.joinable()) {
    rm_.request_stop();
    rm_.join();
  }
}

void NetLink::watch(std::stop_token stop, nl::Subscription sub, bool ruleMode) {
  for (;;) {
    auto next = sub.Next(stop);
    if (!next.has_value() || !next->has_value()) break;  // the socket failed, or a stop
    bool changed = false;
    std::vector<nl::Update> added;  // new local addresses
    auto take = [&](const nl::Update& u) {
      if (u.Lost() || u.link.has_value() || u.addr.has_value()) {
        changed = true;
        return;
      }
      if (!u.route.has_value()) return;
      const nl::Route& r = *u.route;
      if (r.table == nl::kMainTable) changed = true;
      if (!ruleMode || !localHostRoute(r)) return;
      changed = true;
      if (updateDNS_) updateDNS_();
      if (u.type == RTM_NEWROUTE) added.push_back(u);
    };
    take(**next);
    bool failed = false;
    for (int i = 0; i < kBurstMax; ++i) {
      auto more = sub.Next(stop, kBurstQuiet);
      if (!more.has_value()) {
        failed = true;
        break;
      }
      if (!more->has_value()) break;
      take(**more);
    }
    if (stop.stop_requested()) break;
    for (const nl::Update& u : added) R.Debugf("route: {{Type: {} Route: {}}}", u.type, u.route->String());
    if (changed) {
      std::lock_guard lock(mu_);
      followPinsLocked();
      if (ruleMode) syncTableCopiesLocked();
    }
    if (!added.empty()) {
      R.Debugf("refresh dns configuration");
      if (updateDNS_) updateDNS_();
    }
    if (failed) break;
  }
  rmRunning_.store(false);
  R.Debugf("[RouteMonitor] stop");
}

void NetLink::followPinsLocked() {
  if (pins_.empty()) return;
  auto main = nl::RouteList(AF_INET, mainTableID);
  if (!main.has_value()) {
    R.Warnf("could not read the main table to follow the pinned routes: {}", main.error());
    return;
  }
  // A listing failure reads as an empty table: every pin is then made again.
  std::vector<nl::Route> table = nl::RouteList(AF_INET, kelmTableID).value_or(std::vector<nl::Route>{});
  const std::vector<int> own = linkIndexes(ownDevices_);
  auto inTable = [&](const nl::Route& like, bool backstop) -> const nl::Route* {
    for (const nl::Route& r : table) {
      if (r.dst != like.dst) continue;
      if (backstop ? r.type == RTN_UNREACHABLE : (r.type == RTN_UNICAST && r.priority == like.priority)) return &r;
    }
    return nullptr;
  };
  for (auto& [key, pin] : pins_) {
    // Nothing but this machine's own devices leads anywhere once they are
    // all gone: no pin is then made from the main table's tunnel routes.
    if (own.empty()) break;
    const corelib::IPAddr ip = pin.rule.dst.ip;
    if (inTable(pin.backstop, true) == nullptr) {
      if (auto r = nl::RouteAdd(pin.backstop); !r.has_value()) {
        R.Warnf("could not put back the unreachable route behind {}: {}", key, r.error());
      }
    }
    const nl::Route* outside = bestMainRoute(*main, ip, own);
    std::optional<nl::Route> want;
    if (outside != nullptr && outside->type == RTN_UNICAST && outside->link_index != 0) want = pinRoute(ip, *outside);
    const nl::Route* have = inTable(pin.route, false);
    if (want.has_value()) {
      if (have != nullptr && sameWayOut(*have, *want)) continue;
      if (auto r = nl::RouteReplace(*want); !r.has_value()) {
        R.Warnf("could not move {}'s IP [{}] to its route [{}]: {}", pin.who, key, outside->String(), r.error());
        continue;
      }
      R.Infof("{}'s IP [{}] follows the main table outside the tunnel, now on its route [{}]", pin.who, key,
              outside->String());
      pin.route = *want;
      pin.routed = true;
      continue;
    }
    if (have != nullptr) (void)nl::RouteDel(*have);
    if (pin.routed) {
      R.Warnf("{}'s IP [{}] has no route outside the tunnel now: it stays unreachable until one comes back", pin.who,
              key);
      pin.routed = false;
    }
  }
}

void NetLink::syncTableCopiesLocked() {
  if (systemType_ != "rule" || !tableInUse_) return;
  auto local = ::utils::ListMainTableLocalRoutes();
  if (!local.has_value()) {
    R.Errorf("list main table route failed: {}", local.error());
    return;
  }
  std::vector<nl::Route> want;
  for (const nl::Route& r : *local) {
    if (r.Family() == AF_INET) want.push_back(r);
  }
  // Without the list of the routes inside the segment it is unknown which
  // routes with a gateway are copies still wanted: none is taken out then.
  bool complete = true;
  if (!segment_.empty()) {
    auto inside = ::utils::ListMainTableRoutesInside(segment_, ownDevices_);
    if (!inside.has_value()) {
      R.Warnf("could not enumerate local routes inside {}: {}", segment_, inside.error());
      complete = false;
    } else {
      for (const nl::Route& r : *inside) {
        if (r.Family() == AF_INET) want.push_back(r);
      }
    }
  }
  auto table = nl::RouteList(AF_INET, kelmTableID);
  if (!table.has_value()) {
    R.Warnf("could not read table {} to keep its copies of the local routes: {}", kelmTableID, table.error());
    return;
  }
  std::set<decltype(copyKey(nl::Route{}))> wanted, present;
  for (const nl::Route& r : want) wanted.insert(copyKey(r));
  std::set<std::string> pinned, taken;
  for (const auto& [key, pin] : pins_) pinned.insert(pin.rule.dst.String());

  for (const nl::Route& r : *table) {
    // The tunnel's default route, the pins and their backstops are not copies.
    if (r.type != RTN_UNICAST || !r.dst.has_value() || r.dst->prefix_len == 0 || pinned.count(r.dst->String()) != 0) {
      continue;
    }
    present.insert(copyKey(r));
    if (r.priority == 0) taken.insert(r.dst->String());
    if (wanted.count(copyKey(r)) != 0 || (!complete && r.gw.has_value())) continue;
    R.Infof("the main table no longer has [{}]: dropping its copy from table {}", r.String(), kelmTableID);
    (void)nl::RouteDel(r);
  }
  for (const nl::Route& r : want) {
    // The same network on two links: the table holds one copy of it, as the
    // build left it (copies all take metric 0, and the kernel keeps one).
    if (present.count(copyKey(r)) != 0 || (r.dst.has_value() && taken.count(r.dst->String()) != 0)) continue;
    if (r.dst.has_value()) taken.insert(r.dst->String());
    R.Infof("copying [{}] into table {} again", r.String(), kelmTableID);
    for (const corelib::Err& e : ::utils::AddRoutesToTable({r}, kelmTableID)) {
      R.Warnf("{}; leaving it on the tunnel default", e);
    }
  }
}

}  // namespace client::daemon::provider::router
