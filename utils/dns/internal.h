// Pieces of the DNS package that its own tests reach directly.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"
#include "utils/dns/dns.h"

namespace utils::dns {

// ASCII white space trimmed from both ends.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

inline constexpr const char* resolvConfPath = "/etc/resolv.conf";
inline constexpr const char* resolvConfBackupPath = "/etc/resolv.conf.vpn_backup";
inline constexpr const char* resolvConfStatePath = "/etc/resolv.conf.vpn_state";

// The routing domains for a configurator ("~." when it names no domain).
std::vector<std::string> routingDomains(const Configurator* c);

// The canonical address of a resolver entry as resolvectl prints it
// ("a#name", "[v6]:port"), or empty when it holds no usable address.
std::string normalizeResolverAddress(std::string_view s);
std::vector<ScopeResolvers> parseResolvectlDNS(std::string_view out);
// Addresses named in /etc/resolv.conf's "nameserver" lines, normalised.
std::vector<std::string> NameserversIn(std::string_view text);
std::vector<std::string> conflictsIn(const std::vector<ScopeResolvers>& scopes,
                                      std::string_view resolver, std::string_view tunnelIface);

// A server text from the manager as resolvectl may take it: an address,
// optionally with a port and a "#name" suffix. Anything that could be read as
// an option or split a line is refused.
corelib::Result<void> validateServer(std::string_view server);
// The address a "nameserver" line may carry: a "#name" suffix, which only
// resolvectl understands, is dropped; an address with a port cannot be
// written there and fails.
corelib::Result<std::string> nameserverAddress(std::string_view server);

enum class resolvConfKind { file, symlink, absent };

// The state record. Written and Previous hold what the daemon wrote to
// /etc/resolv.conf last and, while it rewrites its own file, what it wrote
// before: only content of the daemon's is ever replaced by a restore. Both
// are empty in a record of an older version, which held neither.
struct resolvConfState {
  resolvConfKind Kind = resolvConfKind::file;
  std::string Target;  // symlink only
  std::string Written;
  std::string Previous;

  friend bool operator==(const resolvConfState&, const resolvConfState&) = default;
};

std::string formatResolvConfState(const resolvConfState& st);
resolvConfState parseResolvConfState(std::string_view text);

corelib::Result<std::optional<resolvConfState>> readResolvConfState();
corelib::Result<void> writeResolvConfState(const resolvConfState& st);
// Puts back what the record says stood there, but only over what the daemon
// wrote itself; a file, link or absence the host made since is kept. The
// text says so when that happened (empty otherwise).
corelib::Result<std::string> restoreResolvConf();
void clearResolvConfState();

// What /etc/resolv.conf is now, examined without following a link.
struct resolvConfNow {
  resolvConfKind Kind = resolvConfKind::absent;
  std::string Target;   // symlink
  std::string Content;  // file
};
corelib::Result<resolvConfNow> inspectResolvConf();

// Who keeps /etc/resolv.conf up to date, as its form tells: systemd-resolved
// (a link to its stub or file, a copy of the stub, or glibc asking it
// through nsswitch.conf), resolvconf (a link to its output, or a file it
// generated), or nobody (a plain file).
enum class resolvConfManager { none, resolved, resolvconf };
resolvConfManager managerOf(const resolvConfNow& now);
const char* managerName(resolvConfManager m);

// Lines of the text, each without its line feed.
std::vector<std::string> splitLines(std::string_view text);

// The name resolvconf keeps the tunnel's record under: Debian's resolvconf
// orders records by /etc/resolvconf/interface-order, and a name under its
// first plain "prefix*" pattern (tun*) comes before the uplinks'; openresolv
// has no such file and orders by the metric given with -m.
std::string resolvconfRecordName(const std::string& iface);

// The generated /etc/resolv.conf for these servers.
corelib::Result<std::string> generatedResolvConf(const std::vector<std::string>& servers);

// The whole file ("open /p: ..." failures as the OS reports them).
corelib::Result<std::string> readFile(const std::string& path);

// True when no link of this name exists (settings on it are gone with it).
bool linkMissing(const std::string& iface);

}  // namespace utils::dns
