// The connection to the manager: TLS first, plaintext only for a manager
// given by IP address or as localhost that speaks no TLS (and, off this
// machine, never for an address where TLS once succeeded); the global
// configuration; the ping task that rebuilds the connection when the
// manager's name moved to another address.
#include <cctype>

#include "client/daemon/config/config.h"
#include "client/daemon/provider/provider.h"
#include "client/daemon/server/server.h"
#include "client/daemon/utils/address.h"
#include "client/daemon/utils/credentials.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"
#include "corelib/rpc/client.h"

namespace client::daemon::server {

using corelib::log::R;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kStreamWindow = 4 * 1024 * 1024;
// The largest message of the manager. Files move in 64 KiB chunks and a
// listing of thousands of networks fits in a few MiB; the largest answer is
// a list of feedbacks (up to 1 MiB of text each), and this holds thirty of
// the longest. A larger one is refused at its length prefix: at a gigabyte,
// the bound before, one peer could make the root daemon hold that much per
// message.
constexpr size_t kMaxReceive = 32 * 1024 * 1024;
// All the connection may hold at once, what it received and nobody has
// read yet included: one largest message beside the control stream's
// window and a few small answers; a peer that sends more loses the
// connection. Beyond it the manager's traffic holds only what callers took
// from it: the message each one is parsing, and the parsed orders waiting
// in the control stream's queue.
constexpr size_t kMemoryBudget = 48 * 1024 * 1024;
constexpr auto kPingInterval = 10s;
constexpr auto kRebuildTimeout = 5s;

std::string HostText(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

bool isLocalhost(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower == "localhost.";
}

// Where a TLS success is remembered: an address given as such, off this
// machine, in one spelling ("ip:port"). Empty where plaintext is never
// tried (a host name) or always may be (loopback, no one on the path).
std::string tlsMemoryKey(const std::string& host, int port) {
  auto ip = corelib::IPAddr::Parse(host);
  if (!ip || ip->IsLoopback()) return {};
  return fmt::format("{}:{}", HostText(ip->String()), port);
}

// Plaintext is tried only for a manager given by address or as this
// machine: for a host name, anyone on the path could answer the TLS attempt
// in plaintext and so take the link out of TLS. The same holds for an
// address that once answered in TLS: its manager speaks TLS, and a non-TLS
// answer there is someone else's.
bool plaintextAllowed(const std::string& host, int port) {
  if (isLocalhost(host)) return true;
  auto ip = corelib::IPAddr::Parse(host);
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  return !config::ManagerSpokeTls(tlsMemoryKey(host, port));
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
  // A control call whose caller went, or a daemon that stops, does not wait
  // out the deadline of a manager that never answers.
  const std::stop_token stop = CallScope::Stop();
  if (auto r = parseAndConnectManager(deadline, managerAddr, stop); !r.has_value()) return r;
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
    FileConfig limits;
    limits.maxFileSize = cfg->file_config().max_file_size();
    limits.supportedExtensions.assign(cfg->file_config().supported_file_extensions().begin(),
                                      cfg->file_config().supported_file_extensions().end());
    std::lock_guard lock(fileConfigMu_);
    fileConfig_ = std::move(limits);
  }
  clientDaemonPing_.Start(tasks_, [this, managerAddr](std::stop_token st) { clientDaemonPing(st, managerAddr); });
  return corelib::Ok();
}

corelib::Result<void> Server::parseAndConnectManager(std::chrono::system_clock::time_point deadline,
                                                     const std::string& managerAddr, std::stop_token stop) {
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

  auto r = newManagerClientServerWithTls(deadline, hp->host, ip, port, true, stop);
  if (r.has_value()) {
    R.Info("✓ TLS Connection - Secure connection established");
    managerTls_ = true;
    if (const std::string key = tlsMemoryKey(hp->host, port); !key.empty()) {
      // Not fatal: the link stands, and the list in memory holds the address
      // already; only a restart before the next save would forget it.
      if (auto saved = config::RememberManagerTls(key); !saved.has_value() && config::FirstOfFault(saved.error())) {
        R.Warnf("Failed to record the manager's TLS: {}", saved.error());
      }
    }
  } else if (corelib::Is(r.error(), ErrManagerNotTls) && plaintextAllowed(hp->host, port)) {
    r = newManagerClientServerWithTls(deadline, hp->host, ip, port, false, stop);
    if (!r.has_value()) return r;
    R.Warn("⚠ Non-TLS Connection - Insecure connection established");
    managerTls_ = false;
  } else {
    if (corelib::Is(r.error(), ErrManagerNotTls) && !tlsMemoryKey(hp->host, port).empty()) {
      R.Warnf("The manager at {} answered in TLS before: a non-TLS answer there is refused", managerAddr);
    }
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
                                                            int managerPort, bool tlsEnabled, std::stop_token stop) {
  KELM_ASSERT_HELD(mu_);
  auto creds = client::daemon::utils::GetTransportCredentials(managerDomain, tlsEnabled);
  corelib::rpc::ChannelOptions options;
  creds.ApplyTo(options);
  KeepAliveParams ka = getKeepAliveParams();
  options.keepaliveTime = std::chrono::milliseconds(ka.time);
  options.keepaliveTimeout = std::chrono::milliseconds(ka.timeout);
  options.keepaliveWithoutCalls = ka.permitWithoutStream;
  options.onKeepaliveBackoff = [](std::chrono::milliseconds next) {
    R.Warnf("the manager closed the connection for too many pings; keepalive time now {} s", next.count() / 1000);
  };
  options.userAgent = "kelmclient/" + version_;
  // A fixed window as the manager link expects.
  options.streamWindow = kStreamWindow;
  options.maxReceiveMessageBytes = kMaxReceive;
  options.memoryBudget = kMemoryBudget;
  if (tlsEnabled && (!managerIP.has_value() || managerIP->String() != managerDomain)) {
    options.authority = managerDomain;
  }
  std::string host = managerIP.has_value() ? managerIP->String() : managerDomain;
  std::string target = fmt::format("{}:{}", HostText(host), managerPort);
  // A channel of its own: dropping it closes its connection.
  std::shared_ptr<corelib::rpc::Channel> conn = corelib::rpc::Channel::Create(target, std::move(options));
  if (!conn) {
    corelib::Err err = corelib::Errorf("create channel for {}", target);
    R.Debugf("error connecting to manager: {}", err);
    return corelib::Fail(err);
  }
  std::shared_ptr<ManagerStub> client = mgr::stub::KelmClient::NewStub(conn);
  ManagerCall ping;
  ping.client = client;
  ping.deadline = deadline;
  ping.stop = stop;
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
    if (auto r = parseAndConnectManager(std::chrono::system_clock::now() + kRebuildTimeout, managerAddr, st);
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
