// The health monitors of a live tunnel. Each runs as a task of its own,
// works on a tick with the lock of Server held (the port-health probe and
// its report run without it) and ends at once when its stop comes, also
// while it waits for that lock: the stops run under the lock and wait for
// their task.
#include "client/daemon/server/monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "client/daemon/config/config.h"
#include "client/daemon/provider/provider.h"
#include "client/daemon/server/server.h"
#include "client/daemon/structs/structs.h"
#include "client/daemon/utils/address.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"
#include "utils/dns/dns.h"
#include "utils/exec.h"
#include "utils/probe.h"

namespace client::daemon::server {

using corelib::log::R;
using namespace std::chrono_literals;

namespace {

// What a failed DNS tool printed, for the log.
std::string toolOutput(const corelib::Err& err) {
  // Standard output wins and stderr is the fallback. An error that is not an ExitError gives an
  // empty string, so callers log the error itself beside it.
  if (const auto* e = corelib::As<::utils::ExitError>(err)) return e->output.empty() ? e->stderr_text : e->output;
  return "";
}

// A stop of the registry (shut-down) ends the task as well.
void linkStop(std::stop_source& into, std::stop_token from, std::optional<std::stop_callback<std::function<void()>>>& cb) {
  // The lambda's copy of the stop source shares its state with the caller's, so a request on
  // either is seen by both. If the outer stop has already come, the callback runs inside emplace.
  // The caller must keep cb alive while the task runs, as destroying it cuts the link.
  cb.emplace(std::move(from), std::function<void()>([into]() mutable { into.request_stop(); }));
}

}  // namespace

// ---- DNS monitor ----

void Server::startMonitorDNS() {
  KELM_ASSERT_HELD(mu_);
  if (dnsMonitor_.Running()) {
    R.Debug("DNS monitor is already running");
    return;
  }
  R.Debug("DNS monitor started");
  dnsMonitor_.Start(tasks_, [this](std::stop_token st) { dnsMonitorTask(st); });
}

void Server::stopMonitorDNS() {
  KELM_ASSERT_HELD(mu_);
  if (!dnsMonitor_.Present()) return;
  dnsMonitor_.RequestStop();
  // The wait happens with mu_ held. A task blocked on mu_ gives up once its stop is requested, so
  // this does not deadlock. When the bound runs out, the stop only warns and goes on.
  if (!dnsMonitor_.WaitFor(monitorStopBound)) R.Warn("the DNS monitor did not end within 5s after its stop");
  dnsMonitor_.Close();
}

void Server::dnsMonitorTask(std::stop_token st) {
  Ticker ticker(*clock_, dnsCheckInterval);
  while (ticker.Wait(st)) {
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) break;
    // The lock belongs to one pass of the loop, so each continue releases it before the next wait.
    // The null test on networkConf_ must stay ahead of the look at its Dns list.
    if (proactive_ || !tunnelUpLocked() || !networkConf_ || networkConf_->Dns.empty()) continue;
    R.Debug("checking DNS...");
    // Runs before the checks below because it can flip dnsEnabled_ either way, and the rest of the
    // tick has to see the new value.
    enforceResolverConflictGuard();
    if (!dnsConfigurator_) continue;
    // A change the host made to the resolver file since the last tick is
    // taken as the host's before anything is written again.
    auto followed = dnsConfigurator_->FollowHost([&] {
      // Failing to write the crash record only warns; the DNS change is not held back for it.
      if (auto r = client::daemon::config::SetDNS(dnsConfigurator_->DNSServers); !r.has_value()) {
        R.Warnf("record tunnel dns state for crash recovery: {}", r.error());
      }
    });
    logDNSNotesLocked();
    if (!followed.has_value()) {
      R.Errorf("re-configure DNS [{}] failed: {}", corelib::log::Lines{toolOutput(followed.error())}, followed.error());
      // The record is cleared only when nothing of ours is left applied. After a partial failure
      // it stays, so that the next start can still remove the remains.
      if (!dnsConfigurator_->HasApplied()) {
        if (auto r = client::daemon::config::SetDNS({}); !r.has_value()) {
          R.Warnf("clear recorded tunnel dns state: {}", r.error());
        }
      }
      continue;
    }
    // While split DNS is off, its servers would be found missing, and the re-apply below would put
    // back what the conflict guard had just removed.
    if (!dnsEnabled_) continue;
    auto inPlace = dnsConfigurator_->CheckDNSServers();
    if (!inPlace.has_value()) {
      R.Errorf("check DNS failed: {}", inPlace.error());
      continue;
    }
    if (*inPlace) continue;
    // A failure leaves dnsEnabled_ set, so the next tick checks and tries again.
    if (auto out = reapplyDNSLocked(); !out.has_value()) {
      R.Errorf("re-configure DNS [{}] failed: {}", corelib::log::Lines{toolOutput(out.error())}, out.error());
    }
  }
  R.Debug("stopped DNS monitor");
}

corelib::Result<std::string> Server::reapplyDNSLocked() {
  KELM_ASSERT_HELD(mu_);
  // Re-applied settings are recorded like the first ones, just before the
  // first change, so that a crash from there on has them removed at the next
  // start. A retry refused before any change (split DNS unsupported, a
  // resolver conflict) leaves the record, and the file, as they are.
  bool recorded = false;
  auto out = dnsConfigurator_->AddDNS([&] {
    recorded = true;
    if (auto r = client::daemon::config::SetDNS(dnsConfigurator_->DNSServers); !r.has_value()) {
      R.Warnf("record tunnel dns state for crash recovery: {}", r.error());
    }
  });
  logDNSNotesLocked();
  // Reached with recorded set when AddDNS got as far as its first change but left nothing applied.
  // If some settings did remain, the record is kept for the next start.
  if (recorded && !dnsConfigurator_->HasApplied()) {
    if (auto r = client::daemon::config::SetDNS({}); !r.has_value()) {
      R.Warnf("clear recorded tunnel dns state: {}", r.error());
    }
  }
  return out;
}

// Moves dnsEnabled_ between two states: a conflict while it is set removes split DNS and clears
// it; no conflict while it is clear tries to install and sets it on success. The other two
// combinations change nothing.
void Server::enforceResolverConflictGuard() {
  KELM_ASSERT_HELD(mu_);
  if (!dnsConfigurator_) return;
  auto conflicts = dnsConfigurator_->ResolverConflicts();
  // An unreadable resolver list counts neither as a conflict nor as its end, so the present state
  // is kept.
  if (!conflicts.has_value()) {
    R.Warnf("resolver-conflict guard could not read link resolvers: {}", conflicts.error());
    return;
  }
  if (!conflicts->empty()) {
    // The conflict was handled on an earlier pass; without this return, each tick would log the
    // error and remove again.
    if (!dnsEnabled_) return;
    const std::string why =
        fmt::format("{}: it is also the resolver of {}", ::utils::dns::ErrResolverConflict, fmt::join(*conflicts, ", "));
    R.Errorf(
        "resolver-conflict guard (§7.2): removing split dns; the tunnel stays up for routed traffic but the "
        "network's names no longer resolve through it: {}",
        why);
    // The crash record is cleared only after a successful removal; otherwise it must survive for
    // the next start to act on.
    if (auto r = dnsConfigurator_->RemoveDNS(); !r.has_value()) {
      R.Errorf("resolver-conflict guard: remove dns failed: {}", r.error());
    } else if (auto c = client::daemon::config::SetDNS({}); !c.has_value()) {
      R.Warnf("clear recorded tunnel dns state: {}", c.error());
    }
    // Answers cached before the change could outlive it. A failed flush changes nothing else,
    // hence the debug level.
    if (auto f = ::utils::dns::FlushCaches(); !f.has_value()) {
      R.Debugf("resolver-conflict guard: flush dns caches: {}", f.error());
    }
    dnsEnabled_ = false;
    return;
  }
  if (dnsEnabled_) return;
  // Also retries a DNS set-up that failed at connect for another reason.
  auto out = reapplyDNSLocked();
  if (!out.has_value()) {
    R.Warnf("resolver-conflict guard: split dns still unavailable [{}]: {}",
            corelib::log::Lines{toolOutput(out.error())}, out.error());
    // dnsEnabled_ stays false here, which is what makes the next tick try again.
    return;
  }
  R.Info("resolver-conflict guard (§7.2): conflict cleared, split dns re-installed");
  if (auto f = ::utils::dns::FlushCaches(); !f.has_value()) {
    R.Debugf("resolver-conflict guard: flush dns caches: {}", f.error());
  }
  dnsEnabled_ = true;
}

// ---- Peer monitor ----

void Server::startPeerMonitor() {
  KELM_ASSERT_HELD(mu_);
  if (peerMonitor_.Running()) {
    R.Debug("peer monitor already running");
    return;
  }
  R.Debug("peer monitor started");
  // Read once per start and captured by value, so a changed setting takes effect only when the
  // monitor is started again.
  const auto interval = client::daemon::config::GetPeerCheckInterval();
  peerMonitor_.Start(tasks_, [this, interval](std::stop_token st) { peerMonitorTask(st, interval); });
}

void Server::stopPeerMonitor() {
  KELM_ASSERT_HELD(mu_);
  if (!peerMonitor_.Present()) return;
  peerMonitor_.RequestStop();
  if (!peerMonitor_.WaitFor(monitorStopBound)) R.Warn("the peer monitor did not end within 5s after its stop");
  peerMonitor_.Close();
  // The task cannot take mu_ while its stopper holds it; the mark goes here.
  peerUnhealthy_ = false;
}

void Server::peerMonitorTask(std::stop_token st, std::chrono::nanoseconds interval) {
  Ticker ticker(*clock_, interval);
  while (ticker.Wait(st)) {
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) break;
    R.Debug("getting peer handshake");
    if (!provider_) continue;
    provider::HandShake hs = provider_->GetPeerHandShake();
    // An error does not end the tick: the age is still worked out from the time that came back
    // with it.
    if (hs.err.has_value()) R.Warnf("get peer handshake failed: {}", *hs.err);
    // An age of exactly the timeout still counts as fresh. The flag is set anew on each completed
    // tick, so one recent handshake clears it.
    const bool stale = clock_->Now() - hs.time > peerHandshakeTimeout;
    R.Debugf("fetched peer handshake, timeout={}", stale);
    peerUnhealthy_ = stale;
  }
  R.Debug("stopped peer monitor");
}

// ---- Port-health monitor ----

void Server::startPortHealthMonitor() {
  KELM_ASSERT_HELD(mu_);
  // Each run has a record of its own: a task of an earlier run that outlived
  // its stop keeps counting into its own record, never into this run's.
  auto mon = std::make_shared<portHealthMonitor>();
  if (std::shared_ptr<portHealthMonitor> prev = portHealthMon_) {
    std::lock_guard l(prev->mu);
    // The new record is simply dropped here. The flag is cleared by the stop and not by the task,
    // so a restart is possible even if the old task is still finishing.
    if (prev->running) return;
    // Carried over so that a stop and start cannot shorten the interval between reports.
    mon->lastReportTime = prev->lastReportTime;
  }
  mon->running = true;
  std::stop_source stop = mon->stop;
  portHealthMon_ = mon;
  // Counted before the spawn, so that a stop arriving before the task has begun still waits for
  // it. The matching Done is the last step of portHealthTask.
  mon->wg.Add();
  tasks_.Spawn([this, mon, stop](std::stop_token st) mutable {
    std::optional<std::stop_callback<std::function<void()>>> cb;
    linkStop(stop, st, cb);
    portHealthTask(mon, stop.get_token());
  });
}

void Server::stopPortHealthMonitor() {
  KELM_ASSERT_HELD(mu_);
  // The record stays in portHealthMon_ after the stop, since the next start reads its last report
  // time.
  std::shared_ptr<portHealthMonitor> mon = portHealthMon_;
  if (!mon) return;
  std::stop_source stop;
  {
    std::lock_guard l(mon->mu);
    if (!mon->running) return;
    mon->running = false;
    stop = mon->stop;
  }
  // Requested and waited for without the record's lock: the task takes that lock too and could
  // otherwise never reach its Done. The probe is given no stop token, so the wait may last until
  // the probe returns.
  stop.request_stop();
  if (!mon->wg.WaitFor(monitorStopBound)) {
    R.Warn("the port-health monitor did not end within 5s after its stop");
  }
  portUnhealthy_ = false;
  R.Debug("[PortHealth] Port health monitor stopped and cleaned up");
}

void Server::resetPortHealthThreshold() {
  KELM_ASSERT_HELD(mu_);
  if (!portHealthMon_) return;
  std::lock_guard l(portHealthMon_->mu);
  // The fail count is left alone, so failures already counted go toward the base threshold.
  portHealthMon_->currentThreshold = portHealthFailureThreshold;
}

void Server::portHealthTask(std::shared_ptr<portHealthMonitor> mon, std::stop_token st) {
  R.Debug("[PortHealth] Port health monitor started");
  {
    // The inner scope destroys the ticker, which works on clock_, before Done lets the stopper go
    // on.
    Ticker ticker(*clock_, portHealthCheckInterval);
    while (ticker.Wait(st)) checkPortHealth(*mon, st);
  }
  R.Debug("[PortHealth] Port health monitor stopped");
  mon->wg.Done();
}

bool Server::probeGateway(const structs::NetworkConfig* conf) {
  if (conf == nullptr) return false;
  std::string addr;
  // Wireguard is taken first when both are set, and an empty address there does not fall back to
  // SSH. A missing config or address returns false just as an unanswered probe does.
  if (conf->Wireguard.has_value()) {
    addr = conf->Wireguard->ServiceVirtualIp;
  } else if (conf->SSH.has_value()) {
    addr = conf->SSH->ServiceVirtualIp;
  }
  if (addr.empty()) return false;
  const int port = static_cast<int>(conf->ProbePort);
  ::utils::ProbeResult res = ::utils::ProbeUDPEcho(addr, port, portProbeTimeout);
  if (!res.ok) {
    R.Debugf("[PortHealth] Probe failed to {}:{}", addr, port);
    return false;
  }
  R.Debugf("[PortHealth] Probe successful to {}:{}, RTT={:.3f}ms", addr, port,
           std::chrono::duration<double, std::milli>(res.rtt).count());
  return true;
}

// mu_ and the record's lock are taken in turn here, never nested. Other methods take the record's
// lock while holding mu_, so taking mu_ under it here could deadlock.
void Server::checkPortHealth(portHealthMonitor& mon, std::stop_token st) {
  std::shared_ptr<const structs::NetworkConfig> conf;
  std::string networkID, serviceNodeID;
  {
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) return;
    if (!provider_ || !tunnelUpLocked()) return;
    // The shared pointer keeps this config alive through the unlocked probe even if networkConf_
    // is replaced, and the ids copied with it belong to the same moment.
    conf = networkConf_;
    networkID = selectedNetworkID_;
    serviceNodeID = selectedServiceNodeID_;
  }

  if (probeGateway(conf.get())) {
    {
      std::lock_guard l(mon.mu);
      // Both tests are needed: a back-off sets the count to zero but leaves the threshold raised,
      // and a good probe has to undo that as well.
      if (mon.consecutiveFails > 0 || mon.currentThreshold != portHealthFailureThreshold) {
        R.Info("[PortHealth] Probe successful, tunnel is healthy");
        mon.consecutiveFails = 0;
        mon.currentThreshold = portHealthFailureThreshold;
      }
    }
    auto lock = LockOrStop(mu_, st);
    if (lock.owns_lock()) portUnhealthy_ = false;
    return;
  }

  const std::string endpoint = conf ? conf->ServiceEndpoint : std::string();
  auto ep = client::daemon::utils::ParseEndpoint(endpoint);
  // With an endpoint that does not parse there is no port to report, so the tick ends before the
  // failure is counted.
  if (!ep.has_value()) {
    R.Warnf("[PortHealth] Failed to parse service endpoint {}: {}", corelib::LogText(endpoint),
            corelib::LogText(ep.error().Message()));
    return;
  }
  bool report = false;
  {
    std::lock_guard l(mon.mu);
    ++mon.consecutiveFails;
    // With a threshold of 4, for example, the first three failures return here and the fourth goes
    // on.
    if (mon.consecutiveFails < mon.currentThreshold) {
      R.Debugf("[PortHealth] Probe failed (consecutive: {}/{})", mon.consecutiveFails, mon.currentThreshold);
      return;
    }
    R.Warnf("[PortHealth] Probe failed, threshold reached ({}/{}), port appears unhealthy", mon.consecutiveFails,
            mon.currentThreshold);
    // The default time means no report was made yet, so the first one is due at once.
    report = mon.lastReportTime == std::chrono::system_clock::time_point{} ||
             clock_->Now() - mon.lastReportTime >= portReportInterval;
  }

  corelib::Result<ManagerCall> call;
  {
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) return;
    portUnhealthy_ = true;
    // The count is not reset here, so it stays at or above the threshold, and the first failure
    // after the interval has passed is reported straight away.
    if (!report) return;
    call = prepareUnaryClient();
  }
  // Makes the next attempt need more failures: starting at 3 with a cap of 20, say, the threshold
  // goes 6, 12, 20. The last report time is untouched, because no report got through.
  auto backOff = [&] {
    std::lock_guard l(mon.mu);
    mon.consecutiveFails = 0;
    mon.currentThreshold = std::min(mon.currentThreshold * 2, portHealthMaxThreshold);
    R.Warnf("[PortHealth] Back-off threshold now {}", mon.currentThreshold);
  };
  R.Infof("[PortHealth] Reporting port unreachability to manager: networkID={}, serviceNodeID={}, port={}",
          corelib::LogText(networkID), corelib::LogText(serviceNodeID), ep->port);
  if (!call.has_value()) {
    R.Warnf("[PortHealth] Failed to prepare unary client: {}", call.error());
    backOff();
    return;
  }
  // The block above has released mu_, and callManager has to be told so.
  call->callerHoldsMu = false;
  call->stop = st;  // the monitor's stop cuts the report short
  mgr::Connection_ReportReq req;
  req.set_network_id(networkID);
  req.set_service_node_id(serviceNodeID);
  req.set_reported_port(ep->port);
  if (auto r = callManager(*call, &ManagerStub::ClientReport, req); !r.has_value()) {
    // A call cut short by the stop says nothing about the manager, so it causes no back-off.
    if (st.stop_requested()) return;
    R.Warnf("[PortHealth] Failed to report port health: {}", corelib::LogText(r.error().Message()));
    backOff();
    return;
  }
  {
    std::lock_guard l(mon.mu);
    // Only a report that succeeded starts the interval. The next one needs both a full run of
    // failures from zero and the interval to have passed.
    mon.lastReportTime = clock_->Now();
    mon.consecutiveFails = 0;
    mon.currentThreshold = portHealthFailureThreshold;
  }
  R.Info("[PortHealth] Successfully reported port unreachability");
}

}  // namespace client::daemon::server
