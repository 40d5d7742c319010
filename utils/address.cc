/*
 * Turns "host:port" texts into an address and a port, and tells possible host names from texts
 * that cannot be one. ParseAddress splits at the colon, takes the host as an IP literal if it
 * parses, and otherwise checks its shape before handing it to the installed resolver or, with none
 * installed, to getaddrinfo. The resolver is the one piece of shared state: it is read and
 * replaced under resolver_mu, while the lookup runs on a copy after the lock is released, so a
 * slow lookup does not block SetResolver.
 */
#include "utils/address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

namespace utils {
namespace {

std::mutex resolver_mu;
// Callers hold resolver_mu for as long as they use the reference.
Resolver& CurrentResolver() {
  static Resolver r;
  return r;
}

corelib::Result<std::vector<corelib::IPAddr>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo could list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return corelib::Fail(corelib::Errorf("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<corelib::IPAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (auto ip = corelib::IPAddr::Parse(buf)) {
      bool seen = false;
      // Duplicates are dropped but the system's order stays, since ParseAddress takes the first
      // address.
      for (const auto& o : out) seen = seen || o == *ip;
      if (!seen) out.push_back(*ip);
    }
  }
  freeaddrinfo(res);
  return out;
}

// Go's strconv.Atoi: an optional sign, then decimal digits and nothing else.
std::optional<long> Atoi(std::string_view t) {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    // from_chars accepts a minus itself, so "+-5" would pass as -5 once the plus is gone.
    if (!t.empty() && t[0] == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Overflow sets ec, and a rest such as the "x" in "80x" leaves p short of the end.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

void SetResolver(Resolver resolver) {
  std::lock_guard lock(resolver_mu);
  CurrentResolver() = std::move(resolver);
}

std::string HostNameFault(std::string_view host) {
  if (host.empty()) return "empty host";
  if (host.back() == '.') host.remove_suffix(1);
  if (host.size() > 253) return "host longer than 253 characters";
  size_t label = 0;
  // i runs one past the end so that the last label meets the same checks as those before a dot.
  // The host "." is empty by now and ends here as an empty label.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0) return "empty label";
      if (label > 63) return "label longer than 63 characters";
      label = 0;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(host[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_') return "character no host name has";
    ++label;
  }
  return "";
}

corelib::Result<AddressPort> ParseAddress(std::string_view s) {
  auto fail = [&] { return corelib::Fail(corelib::Errorf("{} formatter error, supported for ip:port", s)); };
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return fail();
  const std::string host(s.substr(0, colon));
  AddressPort out;
  if (auto ip = corelib::IPAddr::Parse(host)) {
    out.ip = *ip;
  } else {
    // The lookup takes a C string: a NUL would cut the name short, and a
    // text no name can be has nothing to look up.
    if (!IsHostName(host)) return fail();
    Resolver r;
    {
      std::lock_guard lock(resolver_mu);
      r = CurrentResolver();
    }
    auto ips = r ? r(host) : SystemLookup(host);
    if (!ips.has_value() || ips->empty()) return fail();
    out.ip = ips->front();
  }
  std::optional<long> port = Atoi(s.substr(colon + 1));
  // Port 0 and numbers beyond 16 bits name no service port.
  if (!port.has_value() || *port < 1 || *port > 65535) return fail();
  out.port = static_cast<int>(*port);
  return out;
}

corelib::Result<void> IsIPAddressValid(std::string_view address) {
  if (corelib::IPAddr::Parse(address).has_value()) return corelib::Ok();
  return corelib::Fail(corelib::Err("invalid address"));
}

}  // namespace utils
