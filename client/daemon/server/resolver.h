// Name lookups of the daemon that bypass the tunnel: every DNS socket
// carries the firewall mark dnsMark, which the bypass rule sends to the main
// routing table, each exchange with a DNS server is given up after 5 s, and
// the whole lookup after 5 s.
// Init installs one MarkedResolver as the process-wide resolver of
// utils::ParseAddress, so every lookup of the daemon (manager host, service
// nodes) goes through it; code of the daemon just calls ParseAddress.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/base/ip.h"
#include "utils/address.h"

namespace client::daemon::server {

// Firewall mark of the daemon's own DNS traffic.
inline constexpr int dnsMark = 7926;

struct MarkedResolverOptions {
  int mark = dnsMark;
  std::chrono::milliseconds timeout{5000};  // one exchange with one server
  // The whole lookup, every retry, server and search name included: lookups
  // run under the daemon's lock.
  std::chrono::milliseconds deadline{5000};
  // "ip" or "ip:port" (IPv6 as "[ip]:port"); empty: the servers of
  // /etc/resolv.conf, read at every lookup.
  std::vector<std::string> servers;
};

class MarkedResolver {
 public:
  explicit MarkedResolver(MarkedResolverOptions options = {});

  // The addresses of `host` from /etc/hosts or DNS, IPv4 ones first. Thread
  // safe: each lookup has its own channel.
  corelib::Result<std::vector<corelib::IPAddr>> LookupHost(const std::string& host) const;

  // This resolver in the form utils::SetResolver takes (a copy of it).
  ::utils::Resolver AsResolver() const;

 private:
  MarkedResolverOptions options_;
};

}  // namespace client::daemon::server
