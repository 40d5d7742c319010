/*
 * Builds the name-resolution setup that tests run against: unpacked tool trees reached through
 * symlinks in one PATH folder, a bus daemon with systemd-resolved on it, or resolvconf with its
 * generated file behind /etc/resolv.conf. PreparePath comes first, since it creates the folder
 * that LinkTool fills. The helpers share no objects; their state is the process environment,
 * mounts and files under /etc and /run, which stay changed afterwards. Setup steps that fail end
 * the process through Die, and slow starts are polled with WaitFor.
 */
#include "tests/dns/rig.h"

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace dnstest {
namespace fs = std::filesystem;

namespace {

// The strings below build on one another and are initialised from top to bottom, so their order
// matters.
const std::string kTools = KELM_DNS_TOOLS;
const std::string kResolvedTree = kTools + "/resolved";
const std::string kResolvconfTree = kTools + "/resolvconf";
const std::string kSharedLib = kResolvedTree + "/usr/lib/x86_64-linux-gnu/systemd";

void Die(const std::string& what) {
  // A rig that cannot stand makes every test meaningless: stop here.
  std::fprintf(stderr, "dns rig: %s\n", what.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, so a Resolved that is already up is not stopped by
  // its destructor.
  std::_Exit(1);
}

void MustMount(const char* src, const char* target, const char* type, const char* data) {
  fs::create_directories(target);
  if (mount(src, target, type, 0, data) != 0) {
    Die(std::string("mount ") + type + " on " + target + ": " + std::strerror(errno));
  }
}

void MustRun(const std::vector<std::string>& argv) {
  const testlib::CommandResult r = testlib::Exec(argv);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    Die(line + "failed: " + r.output);
  }
}

// Polls about every 20 ms for up to 10 s. The limit is checked between calls, so a predicate that
// blocks can overrun it.
template <typename Pred>
bool WaitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// The daemon drops to this user; the sandbox's /etc is an overlay, so the
// host's account files stay as they are.
void AddResolveUser() {
  if (getpwnam("systemd-resolve") != nullptr) return;
  // Counts down to the first uid without an account: with 999 and 998 taken, the result is 997.
  // The same number serves as the group id.
  int uid = 999;
  while (uid > 100 && getpwuid(static_cast<uid_t>(uid)) != nullptr) --uid;
  const std::string id = std::to_string(uid);
  AppendLine("/etc/passwd", "systemd-resolve:x:" + id + ":" + id + ":systemd Resolver:/:/usr/sbin/nologin");
  AppendLine("/etc/group", "systemd-resolve:x:" + id + ":");
}

// The default policy lets any user own any name, so the daemon can claim its bus name after
// dropping root. The listen path must match the one Start waits for.
const char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

void PreparePath() {
  for (const char* p : {"/usr/bin/resolvectl", "/usr/sbin/resolvconf", "/sbin/resolvconf", "/bin/resolvectl"}) {
    // symlink_status does not follow links, so a dangling link counts as present too.
    if (fs::exists(fs::symlink_status(p))) Die(std::string("the host has ") + p + ": it must not");
  }
  if (!fs::exists(kResolvedTree + "/lib/systemd/systemd-resolved")) {
    Die("the unpacked tools are missing under " + kTools + " (build target dns_real_tools)");
  }
  fs::create_directories(kToolBin);
  setenv("PATH", (std::string(kToolBin) + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  setenv("LD_LIBRARY_PATH", kSharedLib.c_str(), 1);
}

void LinkTool(const std::string& name) {
  // Any name other than "resolvectl" links resolvconf.
  const std::string target = name == "resolvectl" ? kResolvedTree + "/usr/bin/resolvectl"
                                                  : kResolvconfTree + "/sbin/resolvconf";
  const std::string link = std::string(kToolBin) + "/" + name;
  // create_symlink fails on an existing path, while remove accepts a missing one, so linking twice
  // works.
  fs::remove(link);
  fs::create_symlink(target, link);
}

void UnlinkTool(const std::string& name) { fs::remove(std::string(kToolBin) + "/" + name); }

std::unique_ptr<Resolved> Resolved::Start(const std::string& global_dns, bool linkStub) {
  // The fresh tmpfs mounts hide any earlier socket or stub file, so the waits below can only see
  // what this run creates. They must come before bus.conf is written, or they would cover it.
  MustMount("tmpfs", "/run/dbus", "tmpfs", "mode=0755");
  MustMount("tmpfs", "/run/systemd", "tmpfs", "mode=0755");
  AddResolveUser();
  fs::create_directories("/etc/systemd");
  // No multicast protocols and no stub listener: the tests need only the
  // per-link settings, and nothing should chatter on the test links.
  Spit("/etc/systemd/resolved.conf", "[Resolve]\nDNS=" + global_dns +
                                         "\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSStubListener=no\n");
  Spit("/run/dbus/bus.conf", kBusConfig);

  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Resolved> r(new Resolved());
  // With --nofork the bus stays in the spawned process, so bus_ holds the bus itself and not a
  // parent that has exited.
  r->bus_ = testlib::Spawn({"dbus-daemon", "--config-file=/run/dbus/bus.conf", "--nofork", "--nopidfile",
                            "--nosyslog"});
  if (!WaitFor([] { return fs::exists("/run/dbus/system_bus_socket"); })) Die("the bus did not start");
  r->StartDaemon();
  if (linkStub) {
    if (!WaitFor([] { return fs::exists("/run/systemd/resolve/stub-resolv.conf"); })) {
      Die("systemd-resolved wrote no stub file");
    }
    fs::remove("/etc/resolv.conf");
    // A relative target resolves from the link's own folder, /etc, and so leads to
    // /run/systemd/resolve/stub-resolv.conf.
    fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", "/etc/resolv.conf");
  }
  return r;
}

void Resolved::StartDaemon() {
  resolved_ = testlib::Spawn({"env", "LD_LIBRARY_PATH=" + kSharedLib, "SYSTEMD_LOG_LEVEL=warning", kResolvedTree + "/lib/systemd/systemd-resolved"});
  const std::string resolvectl = kResolvedTree + "/usr/bin/resolvectl";
  // A zero exit from "status" shows that the daemon answers over the bus, which a running process
  // alone would not. The absolute path keeps this independent of whether a test has linked
  // resolvectl.
  if (!WaitFor([&] { return testlib::Exec({resolvectl, "status"}).status == 0; })) {
    Die("systemd-resolved did not answer");
  }
}

// Clearing the pointer makes a second call do nothing, so Restart works whether or not Stop came
// first.
void Resolved::Stop() {
  if (resolved_) resolved_->Stop();
  resolved_.reset();
}

void Resolved::Restart() {
  Stop();
  StartDaemon();
}

Resolved::~Resolved() {
  // The daemon goes before the bus it is connected to.
  Stop();
  bus_.reset();
}

void InstallResolvconf() {
  // The tool runs /lib/resolvconf/* by absolute path; an overlay gives the
  // sandbox that folder without touching the host's /usr/lib.
  fs::create_directories("/run/dnsrig/lib-upper");
  // Overlayfs needs its work folder on the same file system as the upper one, hence the shared
  // parent.
  fs::create_directories("/run/dnsrig/lib-work");
  MustMount("overlay", "/usr/lib", "overlay",
            "lowerdir=/usr/lib,upperdir=/run/dnsrig/lib-upper,workdir=/run/dnsrig/lib-work");
  // Copied after the mount, so the files land in the upper folder.
  MustRun({"cp", "-a", kResolvconfTree + "/lib/resolvconf", "/usr/lib/"});
  MustRun({"cp", "-a", kResolvconfTree + "/etc/resolvconf", "/etc/"});
  fs::create_directories("/run/resolvconf/interface");
  MustRun({kResolvconfTree + "/sbin/resolvconf", "--enable-updates"});
  // Updates must be enabled before this run, which generates the file linked below.
  MustRun({kResolvconfTree + "/sbin/resolvconf", "-u"});
  fs::remove("/etc/resolv.conf");
  fs::create_symlink("../run/resolvconf/resolv.conf", "/etc/resolv.conf");
}

void AddLinks(const std::string& a, const std::string& b) {
  MustRun({"ip", "link", "add", a, "type", "veth", "peer", "name", b});
  MustRun({"ip", "link", "set", a, "up"});
  MustRun({"ip", "link", "set", b, "up"});
}

// The result is ignored, so a link that is already gone is no error. Deleting one end of a veth
// pair removes the other as well.
void DeleteLink(const std::string& name) { testlib::Exec({"ip", "link", "del", name}); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  // Any failure to open gives this marker, while an empty file gives "".
  if (!in) return "<absent>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  // A failed open also ends here. The parent folder must exist, as ofstream does not create it.
  if (!out) Die("write " + path);
}

}  // namespace dnstest
