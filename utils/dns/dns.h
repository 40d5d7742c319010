// Makes the machine use a tunnel's DNS servers while the tunnel is up and puts
// the machine's own DNS configuration back afterwards, through systemd-resolved
// (resolvectl), the resolvconf tool, or by writing /etc/resolv.conf with a
// backup and a state record that survive a crash. Nothing here logs: every
// outcome goes back to the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/base/err.h"

namespace utils::dns {

// One of "resolvectl", "resolvconf", "file_backup".
using Method = std::string;
inline constexpr std::string_view MethodResolvectl = "resolvectl";
inline constexpr std::string_view MethodResolvconf = "resolvconf";
inline constexpr std::string_view MethodFileBackup = "file_backup";

inline const corelib::Err ErrResolverConflict(
    "tunnel resolver is already in use as a link resolver on this device");
// The most routing domains systemd-resolved accepts on one link; a longer
// list is refused before any tool runs.
inline constexpr size_t maxRoutingDomains = 256;

inline const corelib::Err ErrSplitDNSUnsupported(
    "split dns is not supported on this device: systemd-resolved is required");

// The resolvers of one scope: Link is the link's name, empty for the global
// scope; Servers are normalised addresses.
struct ScopeResolvers {
  std::string Link;
  std::vector<std::string> Servers;

  friend bool operator==(const ScopeResolvers&, const ScopeResolvers&) = default;
};

// The DNS settings of one tunnel. Calls on one configurator are made one at a
// time; the daemon's own lock serialises them.
class Configurator {
 public:
  std::string InterfaceName;
  std::vector<std::string> DNSServers;  // the first one is the tunnel resolver
  int Metric = 0;                       // carried, read by no operation
  Method AppliedMethod;                 // newest method in force, empty when none
  std::vector<std::string> TunnelDomains;

  void SetTunnelDomains(std::vector<std::string> domains) { TunnelDomains = std::move(domains); }
  void SetDNSServers(std::vector<std::string> servers) { DNSServers = std::move(servers); }

  // At least one method is in force.
  bool HasApplied() const { return !appliedMethods_.empty(); }
  // Every method in force, oldest first.
  const std::vector<Method>& AppliedMethods() const { return appliedMethods_; }

  // Applies the servers; on success the text names the method ("resolvectl",
  // "file_backup") or is what resolvconf printed. Empty text without servers.
  // beforeChange runs once, just before the first step that may change the
  // machine (a tool run or the capture of /etc/resolv.conf), and not at all
  // when the call is refused before that: a crash record written there is
  // written only when something is about to be changed.
  corelib::Result<std::string> AddDNS(const std::function<void()>& beforeChange = {});
  // Undoes the methods in force, newest first; with none in force it cleans
  // up everything set for InterfaceName.
  corelib::Result<void> RemoveDNS();
  // Whether every server is still in place and in effect; never fails.
  corelib::Result<bool> CheckDNSServers() const;
  // Takes a change the host made to /etc/resolv.conf while the tunnel's file
  // stood there (a new file, a link, an edit, a removal) as what the
  // disconnect gives back, and writes the tunnel's servers again; where the
  // host handed the file to systemd-resolved or resolvconf, the file stays
  // as the host made it and the file method is no longer in force.
  // beforeChange as for AddDNS.
  corelib::Result<void> FollowHost(const std::function<void()>& beforeChange = {});
  // What the last calls found worth a log line (the method chosen where
  // another one was installed, the host's changes kept), oldest first;
  // taking them empties the list.
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }
  // The scopes other than this link that already use the tunnel resolver.
  corelib::Result<std::vector<std::string>> ResolverConflicts() const;

  // Seams that replace the machine probes; the daemon sets none of them.
  void SetResolverScopes(std::function<corelib::Result<std::vector<ScopeResolvers>>()> fn) {
    resolverScopes_ = std::move(fn);
  }
  void SetCapableOverride(std::function<bool()> fn) { capableOverride_ = std::move(fn); }
  void SetRemoveMethodOverride(std::function<corelib::Result<void>(const Method&)> fn) {
    removeMethodOverride_ = std::move(fn);
  }

 private:
  void markApplied(std::string_view method);
  void forgetApplied(std::string_view method);
  bool applied(std::string_view method) const;
  void note(std::string text);
  // Runs the pending beforeChange of AddDNS, once.
  void announceChange();
  bool splitDNSCapable() const;
  corelib::Result<void> addDNSWithResolvectl(const std::vector<std::string>& domains);
  corelib::Result<std::string> addDNSWithResolvconf();
  corelib::Result<void> addDNSWithFile();
  // Writes `content` as /etc/resolv.conf in one step with its backup and
  // state record: on failure what this call changed is undone.
  corelib::Result<void> writeResolvConf(const std::string& content);
  corelib::Result<void> removeMethod(const Method& method);

  std::vector<Method> appliedMethods_;
  std::string resolvconfRecord_;  // the record name resolvconf holds the servers under
  std::vector<std::string> notes_;
  std::string lastMethodNote_;  // said once, not at every retry
  const std::function<void()>* beforeChange_ = nullptr;  // during AddDNS only
  std::function<corelib::Result<std::vector<ScopeResolvers>>()> resolverScopes_;
  std::function<bool()> capableOverride_;
  std::function<corelib::Result<void>(const Method&)> removeMethodOverride_;
};

Configurator NewDNSConfigurator(std::string iFace, int metric, std::vector<std::string> nameservers);

// The resolvers of every scope, as `resolvectl dns` lists them.
corelib::Result<std::vector<ScopeResolvers>> SystemResolvers();
// systemd-resolved answers and resolvectl is on the search path.
bool SupportsSplitDNS();
// Empties systemd-resolved's caches; success when resolvectl is absent.
corelib::Result<void> FlushCaches();
// `resolvconf -u`. On failure the tool's output is in the error's
// utils::ExitError payload.
corelib::Result<std::string> UpdateDNS();
// Best-effort removal of every method for an interface, with no record of
// what was applied (the clean-up after a crashed run).
// What it found worth a log line (the host's newer /etc/resolv.conf kept)
// goes to *notes.
corelib::Result<void> RemoveDNS(const std::string& iFaceName, std::vector<std::string>* notes = nullptr);
// Removes the temporary files of the resolver file's backup and state record
// that a run killed while writing them left in /etc (not one that a live
// writer holds). RemoveDNS does it too; the start-up clean-up calls it when
// no DNS was recorded, as a kill before the record was made leaves them.
void RemoveStaleRecordTemps();

}  // namespace utils::dns
