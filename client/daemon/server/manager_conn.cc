// The connection to the manager: TLS first, plaintext only for a manager
// that speaks no TLS; the global configuration; the ping task that rebuilds
// the connection when the manager's name moved to another address.
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>

#include "client/daemon/config/config.h"
#include "client/daemon/provider/provider.h"
#include "client/daemon/server/server.h"
#include "client/daemon/server/tls_probe.h"
#include "client/daemon/utils/address.h"
#include "client/daemon/utils/credentials.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;
using namespace std::chrono_literals;

namespace {

constexpr int kStreamWindow = 4 * 1024 * 1024;
constexpr int kMaxReceive = 1024 * 1024 * 1024;
constexpr auto kPingInterval = 10s;
constexpr auto kRebuildTimeout = 5s;

std::string HostText(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

KeepAliveParams Server::getKeepAliveParams() const {
  return KeepAliveParams{config::GetGrpcKeepAliveTime(), config::GetGrpcKeepAliveTimeout(),
                         config::GetGrpcKeepAlivePermitWithoutStream()};
}

void Server::dropManagerConnLocked() {
  KELM_ASSERT_HELD(mu_);
  managerAddr_.clear();
  managerTls_ = false;
  managerClient_.reset();
  managerConn_.reset();
}

corelib::Result<void> Server::newManagerClientServer(const std::string& managerAddr) {
  KELM_ASSERT_HELD(mu_);
  auto deadline = std::chrono::system_clock::now() + config::GetGrpcTimeout();
  if (auto r = parseAndConnectManager(deadline, managerAddr); !r.has_value()) return r;
  auto call = prepareUnaryClient();
  if (!call.has_value()) {
    dropManagerConnLocked();
    return corelib::Fail(call.error());
  }
  mgr::Device_Type type;
  type.set_type("linux");
  auto cfg = callManager(*call, &ManagerStub::GetGlobalConfiguration, type);
  if (!cfg.has_value()) {
    dropManagerConnLocked();
    return corelib::Fail(cfg.error());
  }
  subscriptionEnabled_ = cfg->has_subscription_config() && cfg->subscription_config().enabled();
  if (cfg->has_file_config()) {
    maxFileSize_ = cfg->file_config().max_file_size();
    supportedFileExtensions_.assign(cfg->file_config().supported_file_extensions().begin(),
                                    cfg->file_config().supported_file_extensions().end());
  }
  clientDaemonPing_.Start(tasks_, [this, managerAddr](std::stop_token st) { clientDaemonPing(st, managerAddr); });
  return corelib::Ok();
}

corelib::Result<void> Server::parseAndConnectManager(std::chrono::system_clock::time_point deadline,
                                                     const std::string& managerAddr) {
  KELM_ASSERT_HELD(mu_);
  auto hp = client::daemon::utils::SplitHostPort(managerAddr);
  if (!hp.has_value()) return corelib::Fail(hp.error());
  std::optional<corelib::IPAddr> ip;
  int port = 0;
  if (auto literal = corelib::IPAddr::Parse(hp->host)) {
    // An address literal (IPv6 ones have more colons than ParseAddress takes)
    // needs no lookup.
    ip = *literal;
  } else if (auto parsed = ::utils::ParseAddress(managerAddr); parsed.has_value()) {
    ip = parsed->ip;
    port = parsed->port;
  } else {
    R.Warnf("DNS resolution for {} failed, connecting via domain name: {}", corelib::Quote(hp->host), parsed.error());
  }
  if (port == 0) {
    auto p = client::daemon::utils::ManagerPort(managerAddr, hp->port);
    if (!p.has_value()) return corelib::Fail(p.error());
    port = *p;
  }
  if (ip.has_value() && ip == managerIP_ && managerConn_) return corelib::Ok();

  auto r = newManagerClientServerWithTls(deadline, hp->host, ip, port, true);
  if (r.has_value()) {
    R.Info("✓ TLS Connection - Secure connection established");
    managerTls_ = true;
  } else if (r.error().Message().find("first record does not look like a TLS handshake") != std::string::npos) {
    r = newManagerClientServerWithTls(deadline, hp->host, ip, port, false);
    if (!r.has_value()) return r;
    R.Warn("⚠ Non-TLS Connection - Insecure connection established");
    managerTls_ = false;
  } else {
    return r;
  }

  if (provider_) {
    if (!ip.has_value()) {
      if (auto again = ::utils::ParseAddress(managerAddr); again.has_value()) ip = again->ip;
    }
    // With a tunnel up the router must keep the manager outside it; the
    // recorded address stays the one the routes were built for.
    if (ip.has_value()) return provider_->Router->AddManagerIP(ip);
  }
  managerAddr_ = managerAddr;
  managerIP_ = ip;
  return corelib::Ok();
}

corelib::Result<void> Server::newManagerClientServerWithTls(std::chrono::system_clock::time_point deadline,
                                                            const std::string& managerDomain,
                                                            const std::optional<corelib::IPAddr>& managerIP,
                                                            int managerPort, bool tlsEnabled) {
  KELM_ASSERT_HELD(mu_);
  // Made (and its line logged) first: the attempt starts here, also when the
  // probe below ends it.
  auto creds = client::daemon::utils::GetTransportCredentials(managerDomain, tlsEnabled);
  if (tlsEnabled && managerIP.has_value()) {
    // Classify the peer first; an unreachable one is left to the gRPC ping.
    if (auto probe = ProbeTLS(*managerIP, managerPort, managerDomain, deadline);
        !probe.has_value() && !corelib::Is(probe.error(), ErrProbeUnreachable)) {
      R.Debugf("error pinging manager: {}", probe.error());
      return corelib::Fail(probe.error());
    }
  }
  grpc::ChannelArguments args;
  creds.ApplyTo(args);
  KeepAliveParams ka = getKeepAliveParams();
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::chrono::milliseconds(ka.time).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(std::chrono::milliseconds(ka.timeout).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, ka.permitWithoutStream ? 1 : 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Fixed windows as the manager link expects; gRPC's core has no separate
  // connection window, and its automatic sizing would override these.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetMaxReceiveMessageSize(kMaxReceive);
  // A channel of its own, so that dropping it really closes its connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (tlsEnabled && (!managerIP.has_value() || managerIP->String() != managerDomain)) {
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, managerDomain);
  }
  std::string host = managerIP.has_value() ? managerIP->String() : managerDomain;
  std::string target = fmt::format("{}:{}", HostText(host), managerPort);
  std::shared_ptr<grpc::Channel> conn = grpc::CreateCustomChannel(target, creds.credentials, args);
  if (!conn) {
    corelib::Err err = corelib::Errorf("create channel for {}", target);
    R.Debugf("error connecting to manager: {}", err);
    return corelib::Fail(err);
  }
  std::shared_ptr<ManagerStub> client = mgr::KelmClient::NewStub(conn);
  ManagerCall ping;
  ping.client = client;
  ping.deadline = deadline;
  auto r = callManager(ping, &ManagerStub::Ping, mgr::Empty());
  if (!r.has_value()) {
    R.Debugf("error pinging manager: {}", r.error());
    return corelib::Fail(r.error());
  }
  managerConn_ = std::move(conn);
  managerClient_ = std::move(client);
  return corelib::Ok();
}

void Server::clientDaemonPing(std::stop_token st, std::string managerAddr) {
  Ticker ticker(*clock_, kPingInterval);
  while (ticker.Wait(st)) {
    std::shared_ptr<ManagerStub> client;
    {
      auto lock = LockOrStop(mu_, st);
      if (!lock.owns_lock()) return;
      client = managerClient_;
    }
    if (!client) continue;
    ManagerCall ping;
    ping.client = client;
    ping.deadline = std::chrono::system_clock::now() + config::GetGrpcTimeout();
    ping.callerHoldsMu = false;
    ping.stop = st;
    if (callManager(ping, &ManagerStub::Ping, mgr::Empty()).has_value()) continue;
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) return;
    if (auto r = parseAndConnectManager(std::chrono::system_clock::now() + kRebuildTimeout, managerAddr);
        !r.has_value()) {
      R.Warnf("Failed to rebuild manager connection: {}", r.error());
    }
  }
}

void Server::disconnectGrpcStream(bool wait) {
  KELM_ASSERT_HELD(mu_);
  if (!streamCancel_) return;
  std::function<void()> cancel = std::move(streamCancel_);
  streamCancel_ = nullptr;
  cancel();
  // The stream's tasks take mu_ as well, so the wait is bounded.
  if (wait) streamWg_.WaitFor(5s);
  R.Debug("gRPC stream closed");
}

void Server::DisconnectGrpcStream(bool wait) {
  std::lock_guard lock(mu_);
  disconnectGrpcStream(wait);
}

}  // namespace client::daemon::server
