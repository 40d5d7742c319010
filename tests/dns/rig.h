// The real DNS tools inside the test sandbox: systemd-resolved on a private
// D-Bus system bus, Debian's resolvconf, and a search path on which a test
// puts exactly the tools it wants the configurator to find.
#pragma once

#include <memory>
#include <string>

#include "tests/lib/testlib.h"

namespace dnstest {

// The folder on PATH where the tools under test are linked in.
inline constexpr const char* kToolBin = "/run/dnsrig/bin";

// PATH becomes kToolBin plus the system folders (which hold neither tool),
// and the unpacked libsystemd-shared is preferred by resolvectl and resolved.
void PreparePath();
// Puts "resolvectl" or "resolvconf" on PATH, or takes it away.
void LinkTool(const std::string& name);
void UnlinkTool(const std::string& name);

// A private system bus with systemd-resolved on it.
class Resolved {
 public:
  // global_dns: the servers of the global scope ("" for none). With
  // linkStub, /etc/resolv.conf becomes a link to its stub file, as its
  // package sets it up; without, the file is left as it is.
  static std::unique_ptr<Resolved> Start(const std::string& global_dns, bool linkStub = true);
  ~Resolved();
  void Stop();     // systemd-resolved only; the bus stays
  void Restart();  // after Stop

 private:
  Resolved() = default;
  void StartDaemon();
  std::unique_ptr<testlib::Background> bus_;
  std::unique_ptr<testlib::Background> resolved_;
};

// Debian's resolvconf with updates enabled and /etc/resolv.conf linked to
// the file it generates, as the package sets it up.
void InstallResolvconf();
inline constexpr const char* kResolvconfOutput = "/run/resolvconf/resolv.conf";
// Under the name its interface-order lists before the uplinks'.
inline constexpr const char* kResolvconfRecord = "/run/resolvconf/interface/tun.kelm_client";

// A veth pair in the sandbox's namespace, both ends up.
void AddLinks(const std::string& a, const std::string& b);
void DeleteLink(const std::string& name);

// File helpers: content, or "<absent>" when the path does not exist.
std::string Slurp(const std::string& path);
void Spit(const std::string& path, const std::string& content);

}  // namespace dnstest
