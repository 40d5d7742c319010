// systemd-resolved through resolvectl: reading every scope's servers, the
// resolver-conflict test, the capability probe and the cache flush.
#include <net/if.h>

#include <cerrno>
#include <cctype>
#include <optional>

#include "corelib/base/ip.h"
#include "corelib/base/quote.h"
#include "utils/dns/internal.h"
#include "utils/exec.h"

namespace utils::dns {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

namespace {

// "host:port" or "[host]:port" split the way resolvectl writes them; nullopt
// when the text carries no port (a bare IPv4 or IPv6 address).
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view s) {
  // The port must follow the closing bracket directly. In "[2001:db8::1]:5353" the bracket closes
  // at index 12 and the colon is at 13; "[2001:db8::1]" alone counts as having no port, and its
  // brackets are left for the caller.
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = s.substr(1, close - 1);
    std::string_view port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::make_pair(host, port);
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(host, s.substr(colon + 1));
}

// The limit of five digits keeps v at 99999 or less, so it cannot overflow. "65536" passes the
// length test and fails the range; leading zeros are accepted.
bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  return v >= 1 && v <= 65535;
}

// The character ranges are spelled out so that the locale has no say. Blanks and line feeds fail,
// and a leading '-' is refused as it could look like an option.
bool IsServerName(std::string_view n) {
  if (n.empty() || n.size() > 253 || n.front() == '-' || n.front() == '.') return false;
  for (char ch : n) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Quoting shows a line feed as \n, which keeps the message on one line.
Err InvalidServer(std::string_view server) {
  return corelib::Errorf("invalid DNS server {}: an IP address is required", corelib::Quote(server));
}

// The parser takes each line as one complete scope and compares labels exactly, so wrapped lines
// or colour codes in the output would mislead it.
const std::vector<std::string> kWideNoColour = {"COLUMNS=1000", "SYSTEMD_COLORS=0"};

}  // namespace

std::string normalizeResolverAddress(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return "";
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (auto hp = SplitHostPort(s)) s = hp->first;
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  auto ip = corelib::IPAddr::Parse(s);
  if (!ip) return "";
  return ip->String();
}

std::vector<ScopeResolvers> parseResolvectlDNS(std::string_view out) {
  std::vector<ScopeResolvers> scopes;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    line = TrimSpace(line);
    // The first colon ends the label; later ones belong to IPv6 addresses or ports.
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    const std::string_view label = TrimSpace(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    ScopeResolvers scope;
    if (label == "Global") {
      // the global scope has an empty link name
    } else if (label.starts_with("Link ")) {
      // Taking the first '(' and the last ')' keeps parentheses inside a link name: "Link 7 (wg
      // (x) 0)" gives "wg (x) 0". If they are reversed the line is skipped, as the length computed
      // below would wrap around.
      const size_t open = label.find('(');
      const size_t close = label.rfind(')');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
      scope.Link = std::string(TrimSpace(label.substr(open + 1, close - open - 1)));
    } else {
      continue;
    }
    while (true) {
      // After trimming, value starts with a non-blank, so end is at least 1 and every round
      // shortens the text.
      value = TrimSpace(value);
      if (value.empty()) break;
      size_t end = 0;
      while (end < value.size() && !std::isspace(static_cast<unsigned char>(value[end]))) ++end;
      if (std::string addr = normalizeResolverAddress(value.substr(0, end)); !addr.empty()) {
        scope.Servers.push_back(std::move(addr));
      }
      value.remove_prefix(end);
    }
    scopes.push_back(std::move(scope));
  }
  return scopes;
}

// Compares text, so the servers in scopes must already be normalised, as parseResolvectlDNS leaves
// them. Each scope is reported at most once, and a resolver without a usable address conflicts
// with nothing.
std::vector<std::string> conflictsIn(const std::vector<ScopeResolvers>& scopes,
                                      std::string_view resolver, std::string_view tunnelIface) {
  std::vector<std::string> conflicts;
  const std::string want = normalizeResolverAddress(resolver);
  if (want.empty()) return conflicts;
  for (const ScopeResolvers& scope : scopes) {
    // tunnelIface must not be empty, or it would match the global scope, whose Link is empty too.
    if (scope.Link == tunnelIface) continue;
    for (const std::string& s : scope.Servers) {
      if (s == want) {
        conflicts.push_back(scope.Link.empty() ? "global" : scope.Link);
        break;
      }
    }
  }
  return conflicts;
}

Result<void> validateServer(std::string_view server) {
  std::string_view rest = server;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!IsServerName(rest.substr(hash + 1))) return Fail(InvalidServer(server));
    rest = rest.substr(0, hash);
  }
  // The whole text is tried as an address before a port is looked for, so "2001:db8::53:53" is one
  // IPv6 address and not a port 53.
  if (corelib::IPAddr::Parse(rest)) return corelib::Ok();
  auto hp = SplitHostPort(rest);
  if (!hp || !IsPort(hp->second)) return Fail(InvalidServer(server));
  auto ip = corelib::IPAddr::Parse(hp->first);
  // An IPv6 address with a port must be bracketed, as resolvectl requires.
  const bool bracketed = rest.front() == '[';
  if (!ip || ip->Is6() != bracketed) return Fail(InvalidServer(server));
  return corelib::Ok();
}

// Returns the address as it was written, not in canonical form. Without a '#' the find gives npos
// and the whole text is kept.
Result<std::string> nameserverAddress(std::string_view server) {
  std::string_view addr = server.substr(0, server.find('#'));
  if (!corelib::IPAddr::Parse(addr)) {
    return Fail(corelib::Errorf("DNS server {} is not a plain IP address", corelib::Quote(server)));
  }
  return std::string(addr);
}

// errno is read only after a failed lookup, and only ENODEV counts as missing; another failure
// leaves the link presumed present.
bool linkMissing(const std::string& iface) {
  return if_nametoindex(iface.c_str()) == 0 && errno == ENODEV;
}

// Output without a recognisable scope gives an empty list, not an error; only a failed command
// fails.
Result<std::vector<ScopeResolvers>> SystemResolvers() {
  auto out = utils::Output({.name = "resolvectl", .args = {"dns"}, .env = kWideNoColour});
  if (!out.has_value()) return Fail(corelib::Wrap(out.error(), "read link resolvers"));
  return parseResolvectlDNS(*out);
}

namespace {

// Only the success of the command counts; its output is not read.
bool checkSystemdResolvedAvailable() {
  return utils::RunCommand({.name = "resolvectl", .args = {"status"}}).has_value();
}

bool checkResolvectlAvailable() { return utils::LookPath("resolvectl").has_value(); }

}  // namespace

bool SupportsSplitDNS() {
  // The search comes first: without the tool there is nothing to probe.
  return checkResolvectlAvailable() && checkSystemdResolvedAvailable();
}

// Without resolvectl there is nothing to flush, which counts as success. The command's own output
// is added to the error only when the failure is an ExitError; otherwise that part stays empty.
Result<void> FlushCaches() {
  if (!checkResolvectlAvailable()) return corelib::Ok();
  auto out = utils::CombinedOutput({.name = "resolvectl", .args = {"flush-caches"}});
  if (!out.has_value()) {
    const auto* ee = corelib::As<utils::ExitError>(out.error());
    return Fail(corelib::Errorf("resolvectl flush-caches failed: {}, output: {}", out.error(),
                                ee ? ee->output : std::string()));
  }
  return corelib::Ok();
}

}  // namespace utils::dns
