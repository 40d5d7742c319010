// The choice between the three methods, their removal, the check that the
// servers are still in place, and the clean-up by interface name.
#include <cctype>
#include <fmt/format.h>

#include <unordered_set>

#include "utils/dns/internal.h"
#include "utils/exec.h"

namespace utils::dns {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

namespace {

// Empty when the error carries no exit record, so ToolFailure can format any error.
std::string OutputOf(const Err& err) {
  const auto* ee = corelib::As<utils::ExitError>(err);
  return ee ? ee->output : std::string();
}

// "<what> failed: <error>, output: <tool output>" for a failed tool run. The
// run's exit record goes along: the daemon's log lines show the output apart.
Err ToolFailure(std::string_view what, const Err& err) {
  Err failure = corelib::Errorf("{} failed: {}, output: {}", what, err, OutputOf(err));
  if (const auto* ee = corelib::As<utils::ExitError>(err)) failure = failure.WithPayload(*ee);
  return failure;
}

Result<std::string> Run(std::string name, std::vector<std::string> args, std::string input = {}) {
  return utils::CombinedOutput({.name = std::move(name), .args = std::move(args), .stdin_data = std::move(input)});
}

bool checkResolvconfAvailable() { return utils::LookPath("resolvconf").has_value(); }

}  // namespace

std::vector<std::string> NameserversIn(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a further newline nl is npos and substr takes the whole rest, so a last line that
    // lacks its newline is still read.
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The keyword is 10 characters long; a line of just that length has no value, and the size
    // test must come before line[10] is read.
    if (!line.starts_with("nameserver") || line.size() == 10 ||
        !std::isspace(static_cast<unsigned char>(line[10]))) {
      continue;
    }
    std::string_view value = TrimSpace(line.substr(10));
    value = value.substr(0, value.find_first_of(" \t"));
    if (std::string addr = normalizeResolverAddress(value); !addr.empty()) out.push_back(addr);
  }
  return out;
}

// Checks nothing here; AddDNS validates the servers before it applies them.
Configurator NewDNSConfigurator(std::string iFace, int metric, std::vector<std::string> nameservers) {
  Configurator c;
  c.InterfaceName = std::move(iFace);
  c.Metric = metric;
  c.DNSServers = std::move(nameservers);
  return c;
}

// AppliedMethod follows the latest call, but a method already listed is not added again, so
// RemoveDNS undoes it once however often it was applied.
void Configurator::markApplied(std::string_view method) {
  AppliedMethod = std::string(method);
  for (const Method& m : appliedMethods_) {
    if (m == method) return;
  }
  appliedMethods_.emplace_back(method);
}

namespace {

// A tunnel domain as a routing domain takes it: lower case, no white space
// around it, one leading "*." and every leading and trailing dot gone. Empty
// when nothing usable is left.
std::string normalizeDomain(std::string_view raw) {
  // "  *.Corp.Example. " becomes "corp.example"; "*." and "." become empty.
  std::string_view d = TrimSpace(raw);
  if (d.starts_with("*.")) d.remove_prefix(2);
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string out(d);
  // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
  // cast.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Whether any tunnel domain is usable; stops at the first that is.
bool anyUsableDomain(const std::vector<std::string>& domains) {
  for (const std::string& raw : domains) {
    if (!normalizeDomain(raw).empty()) return true;
  }
  return false;
}

}  // namespace

// Two cases must stay apart: no tunnel domains at all gives "~.", which routes every name to the
// link, while domains of which none is usable give an empty list. {"Corp.example",
// "*.corp.example."} gives the single entry "~corp.example", as duplicates are found after
// normalising.
std::vector<std::string> routingDomains(const Configurator* c) {
  if (c == nullptr || c->TunnelDomains.empty()) return {"~."};
  std::vector<std::string> out;
  // A hash set: the manager's list can be very long, and a scan of the
  // earlier domains for each one made it quadratic.
  std::unordered_set<std::string> seen;
  for (const std::string& raw : c->TunnelDomains) {
    std::string d = normalizeDomain(raw);
    if (d.empty() || !seen.insert(d).second) continue;
    out.push_back("~" + d);
  }
  return out;
}

bool Configurator::splitDNSCapable() const {
  return capableOverride_ ? capableOverride_() : SupportsSplitDNS();
}

// The pointer is cleared before the call, so when one method fails and the next one announces
// again, the callback does not run twice.
void Configurator::announceChange() {
  const std::function<void()>* fn = beforeChange_;
  beforeChange_ = nullptr;
  if (fn != nullptr && *fn) (*fn)();
}

// Tries resolvectl, then resolvconf, then the file. Usable tunnel domains rule out the last two,
// because neither is given the domains and so could not limit the servers to them.
Result<std::string> Configurator::AddDNS(const std::function<void()>& beforeChange) {
  if (DNSServers.empty()) return std::string();
  beforeChange_ = &beforeChange;
  // beforeChange_ points at the caller's function, which may be gone after the call; the
  // destructor clears it on every way out.
  struct Forget {
    const std::function<void()>*& p;
    ~Forget() { p = nullptr; }
  } forget{beforeChange_};
  // The texts come from the manager and end up on command lines and in
  // /etc/resolv.conf: nothing but an address may pass.
  for (const std::string& s : DNSServers) {
    if (auto v = validateServer(s); !v.has_value()) return Fail(v.error());
  }
  // The capability first: without it the list only has to show one usable
  // domain, and the whole list is never normalised.
  const bool capable = splitDNSCapable();
  std::vector<std::string> domains;
  bool splitRequired = false;
  if (!TunnelDomains.empty()) {
    if (capable) {
      domains = routingDomains(this);
      // Domains that are configured but all unusable leave this false and the list empty.
      // addDNSWithResolvectl then fails after setting the servers, and the call goes on to the
      // other methods.
      splitRequired = !domains.empty();
    } else {
      splitRequired = anyUsableDomain(TunnelDomains);
    }
  }
  // 256 domains pass and 257 are refused, before beforeChange has run. Only a capable machine
  // fills the list, so elsewhere its size is 0 here.
  if (splitRequired && domains.size() > maxRoutingDomains) {
    return Fail(corelib::Errorf(
        "the network names {} name spaces, more than the {} that systemd-resolved takes for one link",
        domains.size(), maxRoutingDomains));
  }

  if (capable) {
    if (splitRequired) {
      // A failed probe refuses the call too: an unknown state is not taken as free of conflicts.
      auto conflicts = ResolverConflicts();
      if (!conflicts.has_value()) {
        return Fail(corelib::Wrap(conflicts.error(),
                                  "could not verify resolver conflict before installing split dns"));
      }
      if (!conflicts->empty()) {
        return Fail(Err(fmt::format("{}: {} is also the resolver of {}", ErrResolverConflict,
                                    DNSServers.front(), fmt::join(*conflicts, ", ")),
                        {ErrResolverConflict}));
      }
    }
    // With no tunnel domains this gives "~.", so the tunnel's servers get every name.
    if (TunnelDomains.empty()) domains = routingDomains(this);
    auto r = addDNSWithResolvectl(domains);
    if (r.has_value()) return std::string(MethodResolvectl);
    if (splitRequired) return Fail(corelib::Wrap(r.error(), "split dns via resolvectl failed"));
  } else if (splitRequired) {
    return Fail(ErrSplitDNSUnsupported);
  }

  if (checkResolvconfAvailable()) {
    // A resolvconf failure is dropped here and the file method tried; if that fails as well, only
    // its error is reported.
    if (auto out = addDNSWithResolvconf(); out.has_value()) return out;
  }
  if (auto f = addDNSWithFile(); !f.has_value()) {
    return Fail(corelib::Errorf("all DNS configuration methods failed. Last error: {}", f.error()));
  }
  return std::string(MethodFileBackup);
}

// Works in two steps, servers first and routing domains second, and either can fail on its own.
Result<void> Configurator::addDNSWithResolvectl(const std::vector<std::string>& domains) {
  std::vector<std::string> args = {"dns", InterfaceName};
  args.insert(args.end(), DNSServers.begin(), DNSServers.end());
  announceChange();
  if (auto r = Run("resolvectl", std::move(args)); !r.has_value()) {
    return Fail(ToolFailure("resolvectl dns", r.error()));
  }
  // Marked before the domain step: if that one fails, the servers are already set on the link and
  // RemoveDNS must still revert them.
  markApplied(MethodResolvectl);
  // Without a domain argument the tool would print the link's domains instead of setting any.
  if (domains.empty()) {
    return Fail(Err("resolvectl domain: tunnel domains are configured but none is usable"));
  }
  std::vector<std::string> dargs = {"domain", InterfaceName};
  dargs.insert(dargs.end(), domains.begin(), domains.end());
  if (auto r = Run("resolvectl", std::move(dargs)); !r.has_value()) {
    return Fail(ToolFailure("resolvectl domain", r.error()));
  }
  return corelib::Ok();
}

// The servers go to the tool as resolv.conf lines on its standard input. They are all converted
// before announceChange, so an address that fails leaves beforeChange pending for the file method.
Result<std::string> Configurator::addDNSWithResolvconf() {
  std::string input;
  for (const std::string& s : DNSServers) {
    auto addr = nameserverAddress(s);
    if (!addr.has_value()) return Fail(addr.error());
    input += "nameserver " + *addr + "\n";
  }
  announceChange();
  auto r = Run("resolvconf", {"-a", InterfaceName, "-m", "0", "-x"}, std::move(input));
  if (!r.has_value()) return Fail(ToolFailure("resolvconf", r.error()));
  // The record is in place from here on, so it is marked for removal whatever the update below
  // returns.
  markApplied(MethodResolvconf);
  (void)UpdateDNS();
  return *r;
}

Result<void> Configurator::RemoveDNS() {
  // The dns:: is needed, as the member of the same name hides the free function.
  if (appliedMethods_.empty()) return dns::RemoveDNS(InterfaceName);
  std::vector<Method> kept;  // newest first while undoing
  std::vector<std::string> notes;
  // Newest first, so that each method gives back the state it found. A failure does not stop the
  // loop; the method stays listed and a later call tries it again.
  for (auto it = appliedMethods_.rbegin(); it != appliedMethods_.rend(); ++it) {
    auto r = removeMethodOverride_ ? removeMethodOverride_(*it) : removeMethod(*it);
    if (!r.has_value()) {
      kept.push_back(*it);
      notes.push_back(fmt::format("{}: {}", *it, r.error()));
    }
  }
  // kept was filled newest first and is turned round here. With methods 1, 2, 3 in force and 3 and
  // 1 failing, kept is {3, 1}, the list becomes {1, 3} and AppliedMethod is 3.
  appliedMethods_.assign(kept.rbegin(), kept.rend());
  AppliedMethod = appliedMethods_.empty() ? Method() : appliedMethods_.back();
  if (!notes.empty()) return Fail(corelib::Errorf("remove dns: {}", fmt::join(notes, "; ")));
  return corelib::Ok();
}

// A name that is none of the three methods counts as removed, so RemoveDNS drops it from the list.
Result<void> Configurator::removeMethod(const Method& method) const {
  if (method == MethodResolvconf) {
    if (auto r = Run("resolvconf", {"-d", InterfaceName, "-f"}); !r.has_value()) {
      return Fail(ToolFailure("resolvconf revert", r.error()));
    }
    (void)UpdateDNS();
    return corelib::Ok();
  }
  if (method == MethodResolvectl) {
    // systemd-resolved drops a link's settings together with the link.
    if (linkMissing(InterfaceName)) return corelib::Ok();
    if (auto r = Run("resolvectl", {"revert", InterfaceName}); !r.has_value()) {
      return Fail(ToolFailure("resolvectl revert", r.error()));
    }
    return corelib::Ok();
  }
  if (method == MethodFileBackup) return restoreResolvConf();
  return corelib::Ok();
}

// A tool that fails or a file that cannot be read gives false, not an error. Further servers in
// the list do no harm, and with no DNSServers the answer is true once the list could be read.
Result<bool> Configurator::CheckDNSServers() const {
  // With no method in force, the machine's own ability decides which source is read.
  const bool viaResolved =
      AppliedMethod == MethodResolvectl || (appliedMethods_.empty() && SupportsSplitDNS());
  std::vector<std::string> listed;
  if (viaResolved) {
    auto out = Run("resolvectl", {"dns", InterfaceName});
    if (!out.has_value()) return false;
    for (const ScopeResolvers& scope : parseResolvectlDNS(*out)) {
      listed.insert(listed.end(), scope.Servers.begin(), scope.Servers.end());
    }
  } else {
    auto text = readFile(resolvConfPath);
    if (!text.has_value()) return false;
    listed = NameserversIn(*text);
  }
  // Whole addresses: 10.0.0.1 is not present because 10.0.0.10 is.
  for (const std::string& s : DNSServers) {
    const std::string want = normalizeResolverAddress(s);
    bool found = false;
    // An address that normalises to nothing matches no entry, so such a server counts as missing.
    for (const std::string& l : listed) found = found || (!want.empty() && l == want);
    if (!found) return false;
  }
  return true;
}

// Only the first server is compared, and without tunnel domains no conflict is looked for.
Result<std::vector<std::string>> Configurator::ResolverConflicts() const {
  if (TunnelDomains.empty() || DNSServers.empty()) return std::vector<std::string>();
  auto scopes = resolverScopes_ ? resolverScopes_() : SystemResolvers();
  if (!scopes.has_value()) return Fail(scopes.error());
  return conflictsIn(*scopes, DNSServers.front(), InterfaceName);
}

Result<std::string> UpdateDNS() {
  auto r = Run("resolvconf", {"-u"});
  if (r.has_value()) return std::string();
  Err err = corelib::Errorf("resolvconf -u error: {}", r.error());
  if (const auto* ee = corelib::As<utils::ExitError>(r.error())) err = err.WithPayload(*ee);
  return Fail(err);
}

// With no record to go by, it tries each method the machine offers. A failing step is noted and
// the next one still runs, so one broken tool does not keep /etc/resolv.conf from being restored.
Result<void> RemoveDNS(const std::string& iFaceName) {
  std::vector<std::string> notes;
  // A link that is gone took its resolved settings with it: nothing to revert.
  if (SupportsSplitDNS() && !linkMissing(iFaceName)) {
    if (auto r = utils::RunCommand({.name = "resolvectl", .args = {"revert", iFaceName}}); !r.has_value()) {
      notes.push_back("resolvectl: " + r.error().Message());
    }
  }
  if (checkResolvconfAvailable()) {
    if (auto r = utils::RunCommand({.name = "resolvconf", .args = {"-d", iFaceName, "-f"}}); !r.has_value()) {
      notes.push_back("resolvconf: " + r.error().Message());
    }
    (void)UpdateDNS();
  }
  if (auto r = restoreResolvConf(); !r.has_value()) notes.push_back("resolv.conf: " + r.error().Message());
  if (!notes.empty()) return Fail(corelib::Errorf("cleanup errors: {}", fmt::join(notes, ", ")));
  return corelib::Ok();
}

}  // namespace utils::dns
