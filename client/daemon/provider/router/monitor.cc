// The route watcher of rule mode: new local addresses get their connected
// routes mirrored into the tunnel's table, and the resolver is refreshed.
#include "client/daemon/provider/router/router.h"
#include "corelib/log/log.h"
#include "utils/route.h"

namespace client::daemon::provider::router {

namespace nl = ::utils::netlink;
using corelib::log::R;

void NetLink::monitor() {
  if (rmRunning_.load()) {
    R.Debugf("[RouteMonitor] already start");
    return;
  }
  R.Debugf("[RouteMonitor] start");
  auto sub = nl::Subscription::Open(nl::Subscription::kRoutes);
  if (!sub.has_value()) {
    R.Errorf("[RouteMonitor] failed: {}", sub.error());
    return;
  }
  if (rm_.joinable()) rm_.join();  // a watcher that ended on its own
  rmRunning_.store(true);
  rm_ = std::jthread([this, s = std::move(*sub)](std::stop_token stop) mutable { watch(stop, std::move(s)); });
}

void NetLink::stopMonitor() {
  if (rm_.joinable()) {
    rm_.request_stop();
    rm_.join();
  }
}

void NetLink::watch(std::stop_token stop, nl::Subscription sub) {
  for (;;) {
    auto next = sub.Next(stop);
    if (!next.has_value() || !next->has_value()) break;  // the socket failed, or a stop
    const nl::Update& u = **next;
    if (!u.route.has_value()) continue;
    const nl::Route& r = *u.route;
    // The host route the kernel keeps in its local table for each address.
    if (r.table != nl::kLocalTable || !r.dst.has_value() || !r.src.has_value() ||
        r.dst->ip.String() != r.src->String()) {
      continue;
    }
    if (updateDNS_) updateDNS_();
    if (u.type == RTM_NEWROUTE) onLocalAddressAdded(u);
  }
  rmRunning_.store(false);
  R.Debugf("[RouteMonitor] stop");
}

void NetLink::onLocalAddressAdded(const nl::Update& u) {
  R.Debugf("route: {{Type: {} Route: {}}}", u.type, u.route->String());
  auto local = ::utils::ListMainTableLocalRoutes();
  if (!local.has_value()) {
    R.Errorf("list main table route failed: {}", local.error());
    return;
  }
  for (const nl::Route& r : *local) {
    if (r.src != u.route->src) continue;
    for (const corelib::Err& e : ::utils::AddRoutesToTable({r}, kelmTableID)) {
      R.Warnf("{}; leaving it on the tunnel default", e);
    }
  }
  std::string segment;
  std::vector<std::string> ownDevices;
  {
    std::lock_guard lock(watchMu_);
    segment = segment_;
    ownDevices = ownDevices_;
  }
  if (!segment.empty()) {
    auto inside = ::utils::ListMainTableRoutesInside(segment, ownDevices);
    if (!inside.has_value()) {
      R.Warnf("could not enumerate local routes inside {}: {}", segment, inside.error());
    } else {
      for (const corelib::Err& e : ::utils::AddRoutesToTable(*inside, kelmTableID)) {
        R.Warnf("{}; that slice of {} will follow the tunnel instead", e, segment);
      }
    }
  }
  R.Debugf("refresh dns configuration");
  if (updateDNS_) updateDNS_();
}

}  // namespace client::daemon::provider::router
