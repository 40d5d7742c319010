// Throughput and CPU cost of the SSH tunnel device against OpenSSH's own TUN
// forwarding (ssh -w, to the same paramiko node and to an sshd) over the
// same veth pair, and the memory the device holds over many keepalives.
//
//   ssh_bench throughput [seconds] [upload|download]
//                                    iperf3 through every tunnel, both ways
//                                    unless one is named
//   ssh_bench pairs [s] [rounds] [Mbit/s]
//                                    ours and OpenSSH's client to the same
//                                    node in turns, with medians
//   ssh_bench keepalive [count]      keepalives every 2 s, memory as it goes
//   ssh_bench upload|download [s] [Mbit/s]
//                                    ours alone, one way, capped if a rate
//                                    is given (for profiling)
//   ssh_bench sequence [s]           ours: upload, download, download on one
//                                    connection
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "client/daemon/provider/vdev/ssh_tunnel.h"
#include "tests/lib/testlib.h"

using namespace std::chrono_literals;
namespace vdev = client::daemon::provider::vdev;

namespace {

using testlib::ReadFile;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Cpu {
  double user = 0;
  double sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

Cpu SelfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
          ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6};
}

// User and system time of a process or thread from its stat file.
Cpu StatCPU(const std::string& path) {
  std::string stat = ReadFile(path);
  auto rp = stat.rfind(')');
  if (rp == std::string::npos) return {};
  std::istringstream in(stat.substr(rp + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> f; i++) {
    if (i == 14) ut = std::stod(f);
    if (i == 15) st = std::stod(f);
  }
  const double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {ut / tck, st / tck};
}

Cpu ProcCPU(pid_t pid) { return StatCPU("/proc/" + std::to_string(pid) + "/stat"); }

long RSSKiB() {
  std::istringstream in(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& f, std::chrono::seconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Keys {
  testlib::TempDir tmp;
  const std::string dir = tmp.path();
  Keys() {
    for (const char* n : {"client", "host"}) {
      testlib::MustExec({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", n, "-f",
                         dir + "/" + n});
    }
  }
};

// The paramiko service node in the peer namespace, without its per-frame
// event lines, which would slow it down.
bool StartNode(testlib::PeerNetns& ns, const Keys& k) {
  const std::string events = k.dir + "/events";
  testlib::MustExec({"mkdir", "-p", k.dir + "/ctl"});
  ns.Spawn({"/usr/bin/python3", KELM_SSH_NODE, "--listen", ns.peer_addr(), "--host-key",
            k.dir + "/host", "--authorized-key", k.dir + "/client.pub", "--events", events,
            "--ctl", k.dir + "/ctl", "--openssh-tun", "--no-frame-events"});
  if (!WaitFor([&] { return ReadFile(events).find("listening") != std::string::npos; }, 10s)) {
    std::fprintf(stderr, "service node did not start\n");
    return false;
  }
  return true;
}

// A peer namespace running the node, and an iperf3 server if asked for.
std::unique_ptr<testlib::PeerNetns> PeerWithNode(const Keys& k, bool iperf) {
  auto ns = testlib::PeerNetns::Create();
  if (iperf) {
    ns->Spawn({"iperf3", "-s"});
    std::this_thread::sleep_for(300ms);
  }
  if (!StartNode(*ns, k)) return nullptr;
  return ns;
}

// Ours against a node StartNode has started.
std::unique_ptr<vdev::SSHTunnel> StartOurs(testlib::PeerNetns& ns, const Keys& k,
                                           std::chrono::milliseconds keepalive) {
  client::daemon::structs::ProviderSSHConfig c;
  c.ServiceNodePublicIP = corelib::IPAddr::Parse(ns.peer_addr());
  c.ServiceNodePort = 22;
  c.ClientVirtualIP = corelib::IPAddr::Parse("100.64.0.2");
  c.ClientPrivateKey = ReadFile(k.dir + "/client");
  c.ServiceNodePublicKey = Trim(ReadFile(k.dir + "/host.pub"));
  auto t = vdev::InitSSHTunnel(c);
  if (!t.has_value()) {
    std::fprintf(stderr, "init: %s\n", t.error().Message().c_str());
    return nullptr;
  }
  vdev::SSHTunnelTimings tm;
  tm.keepalive = keepalive;
  (*t)->SetTimings(tm);
  if (auto r = (*t)->CreateVDev(); !r.has_value()) {
    std::fprintf(stderr, "create: %s\n", r.error().Message().c_str());
    return nullptr;
  }
  testlib::MustExec({"ip", "route", "replace", "100.64.0.1/32", "dev", "kelm_client"});
  return std::move(*t);
}

// A rate every tunnel here sustains both ways, Mbit/s.
constexpr double kCommonMbit = 40;

struct Run {
  double mbit = 0;
  double gbytes = 0;
};

// rate_mbit > 0 caps the sender at that rate.
Run Iperf(const std::string& server, int seconds, bool reverse, double rate_mbit = 0) {
  std::vector<std::string> argv = {"iperf3", "-c", server, "-t", std::to_string(seconds), "-J"};
  if (reverse) argv.push_back("-R");
  if (rate_mbit > 0) {
    argv.push_back("-b");
    argv.push_back(std::to_string(static_cast<int>(rate_mbit)) + "M");
  }
  auto out = testlib::Exec(argv);
  Run r;
  try {
    auto j = nlohmann::json::parse(out.output);
    double bytes = j["end"]["sum_received"]["bytes"].get<double>();
    double secs = j["end"]["sum_received"]["seconds"].get<double>();
    r.gbytes = bytes / 1e9;
    r.mbit = secs > 0 ? bytes * 8 / secs / 1e6 : 0;
    if (bytes == 0) std::fprintf(stderr, "iperf3 moved nothing:\n%s\n", out.output.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iperf3: %s\n%s\n", e.what(), out.output.c_str());
  }
  return r;
}

// Prints one measurement; gives its CPU seconds per GB.
double Report(const char* who, const char* dir, const Run& r, const Cpu& cpu) {
  auto per = [&](double v) { return r.gbytes > 0 ? v / r.gbytes : 0.0; };
  std::printf("%-26s %-9s %7.1f Mbit/s %6.3f GB %6.2f CPU s %6.2f CPU s/GB (user %.2f sys %.2f)\n",
              who, dir, r.mbit, r.gbytes, cpu.total(), per(cpu.total()), per(cpu.user),
              per(cpu.sys));
  return per(cpu.total());
}

// Brings up `ssh -w` (OpenSSH's TUN forwarding, tun0 on both ends) and
// measures both ways through it. `remote_tun` says whether the peer's end is
// a tun0 to address (sshd) or the node's own device.
// CPU seconds per GB for each of dirs; nothing when the tunnel did not come
// up.
using PerGB = std::optional<std::vector<double>>;

PerGB MeasureOpenSSH(testlib::PeerNetns& ns, const Keys& k, const char* name,
                     std::vector<std::string> target, bool remote_tun, int seconds,
                     const double* cap, const std::vector<bool>& dirs) {
  std::vector<std::string> argv = {"ssh", "-N", "-w", "0:0", "-o", "Tunnel=point-to-point",
                                   "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                   "-i", k.dir + "/client"};
  argv.insert(argv.end(), target.begin(), target.end());
  auto ssh = testlib::Spawn(argv);
  bool up = WaitFor([&] {
    return testlib::Exec({"ip", "link", "show", "tun0"}).status == 0 &&
           (!remote_tun || ns.Exec({"ip", "link", "show", "tun0"}).status == 0);
  }, 10s);
  if (!up) {
    std::fprintf(stderr, "ssh -w did not bring tun0 up\n");
    return std::nullopt;
  }
  const std::string local = remote_tun ? "100.65.0.2" : "100.64.0.2";
  const std::string remote = remote_tun ? "100.65.0.1" : "100.64.0.1";
  testlib::MustExec({"ip", "addr", "add", local, "peer", remote, "dev", "tun0"});
  testlib::MustExec({"ip", "link", "set", "tun0", "mtu", "1420", "up"});
  if (remote_tun) {
    ns.MustExec({"ip", "addr", "add", remote, "peer", local, "dev", "tun0"});
    ns.MustExec({"ip", "link", "set", "tun0", "mtu", "1420", "up"});
  }
  std::vector<double> out;
  for (bool rev : dirs) {
    Cpu c0 = ProcCPU(ssh->pid());
    Run r = Iperf(remote, seconds, rev, cap ? cap[rev] : 0);
    out.push_back(Report(name, rev ? "download" : "upload", r, ProcCPU(ssh->pid()) - c0));
  }
  ssh->Stop();
  WaitFor([&] { return testlib::Exec({"ip", "link", "show", "tun0"}).status != 0; }, 5s);
  return out;
}

// ssh options for the cipher and MAC libssh2 and paramiko agree on, then
// the rest.
std::vector<std::string> Ctr(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {"-c", "aes128-ctr", "-m", "hmac-sha2-256"});
  return rest;
}

// OpenSSH's client against the paramiko node.
PerGB MeasureOpenSSHToNode(testlib::PeerNetns& ns, const Keys& k, const char* name, int seconds,
                           const double* cap, const std::vector<bool>& dirs) {
  return MeasureOpenSSH(ns, k, name, Ctr({"-p", "22", "kelm-client@" + ns.peer_addr()}), false,
                        seconds, cap, dirs);
}

// Ours on a connection of its own; rates, when given, get the uncapped
// rate of each direction.
PerGB MeasureOurs(testlib::PeerNetns& ns, const Keys& k, const char* name, int seconds,
                  const double* cap, const std::vector<bool>& dirs, double* rates = nullptr) {
  auto t = StartOurs(ns, k, 15s);
  if (!t) return std::nullopt;
  std::vector<double> out;
  for (bool rev : dirs) {
    Cpu c0 = SelfCPU();
    Run r = Iperf("100.64.0.1", seconds, rev, cap ? cap[rev] : 0);
    out.push_back(Report(name, rev ? "download" : "upload", r, SelfCPU() - c0));
    if (rates) rates[rev] = r.mbit;
  }
  t->DestroyVDev();
  return out;
}

// dirs: which of upload (false) and download (true) to run.
int Throughput(int seconds, const std::vector<bool>& dirs) {
  Keys k;
  auto ns = PeerWithNode(k, true);
  if (!ns) return 1;

  // Ours, then OpenSSH's client against the same paramiko node: the same
  // sender on the far side, so the same arrival pattern of packets. The cost
  // per gigabyte falls as the rate rises (more packets per wake-up), so both
  // are also measured at one rate below what either reaches.
  const double common[2] = {kCommonMbit, kCommonMbit};
  double ours_rate[2] = {0, 0};
  if (!MeasureOurs(*ns, k, "ours (libssh2, tun-l3-v2)", seconds, nullptr, dirs, ours_rate) ||
      !MeasureOurs(*ns, k, "ours, common rate", seconds, common, dirs) ||
      !MeasureOpenSSHToNode(*ns, k, "openssh client, same node", seconds, nullptr, dirs) ||
      !MeasureOpenSSHToNode(*ns, k, "openssh, node, common rate", seconds, common, dirs)) {
    return 1;
  }

  // OpenSSH at both ends (sshd on the same veth), for reference: uncapped,
  // and capped at our rate, since the cost per gigabyte depends on the rate
  // (fewer packets per wake-up when slower).
  testlib::MustExec({"mkdir", "-p", "/run/sshd"});
  testlib::MustExec({"cp", k.dir + "/client.pub", k.dir + "/authorized_keys"});
  {
    std::ofstream conf(k.dir + "/sshd_config");
    conf << "Port 2222\nListenAddress " << ns->peer_addr() << "\nHostKey " << k.dir
         << "/host\nPermitRootLogin prohibit-password\nPermitTunnel point-to-point\n"
         << "AuthorizedKeysFile " << k.dir << "/authorized_keys\nStrictModes no\n"
         << "UsePAM no\nPidFile none\n";
  }
  ns->Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", k.dir + "/sshd_config"});
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> sshd = {"-p", "2222", "root@" + ns->peer_addr()};
  struct Variant {
    const char* name;
    std::vector<std::string> opts;
    bool capped;
  };
  const std::vector<Variant> variants = {
      {"openssh to sshd, ctr", Ctr(sshd), false},
      {"openssh to sshd, our rate", Ctr(sshd), true},
      {"openssh to sshd, default", sshd, false},
  };
  for (const auto& v : variants) {
    if (!MeasureOpenSSH(*ns, k, v.name, v.opts, true, seconds, v.capped ? ours_rate : nullptr,
                        dirs)) {
      return 1;
    }
  }
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ours and OpenSSH's client against the same node, taken in turns so that
// both see the same load on the machine; medians of the CPU per GB and of
// the ratio within each pair.
int Pairs(int seconds, int rounds, double cap_mbit) {
  Keys k;
  auto ns = PeerWithNode(k, true);
  if (!ns) return 1;
  const std::vector<bool> dirs = {false, true};
  const double cap[2] = {cap_mbit, cap_mbit};
  const double* c = cap_mbit > 0 ? cap : nullptr;
  std::vector<double> ours[2], theirs[2], ratio[2];
  for (int i = 0; i < rounds; i++) {
    auto a = MeasureOurs(*ns, k, "ours (libssh2, tun-l3-v2)", seconds, c, dirs);
    auto b = MeasureOpenSSHToNode(*ns, k, "openssh client, same node", seconds, c, dirs);
    if (!a || !b) return 1;
    for (int d = 0; d < 2; d++) {
      ours[d].push_back((*a)[d]);
      theirs[d].push_back((*b)[d]);
      if ((*b)[d] > 0) ratio[d].push_back((*a)[d] / (*b)[d]);
    }
  }
  for (int d = 0; d < 2; d++) {
    std::printf("%s, %d pairs: median CPU s/GB ours %.2f, OpenSSH client %.2f; "
                "median ratio %.2f (%.2f to %.2f)\n",
                d ? "download" : "upload", rounds, Median(ours[d]), Median(theirs[d]),
                Median(ratio[d]), *std::min_element(ratio[d].begin(), ratio[d].end()),
                *std::max_element(ratio[d].begin(), ratio[d].end()));
  }
  return 0;
}

// Ours alone, a sequence of directions on one connection, for profiling.
int OursOnly(int seconds, const std::vector<bool>& dirs, double cap_mbit) {
  Keys k;
  auto ns = PeerWithNode(k, true);
  if (!ns) return 1;
  auto t = StartOurs(*ns, k, 15s);
  if (!t) return 1;
  for (bool reverse : dirs) {
    Cpu c0 = SelfCPU();
    Run r = Iperf("100.64.0.1", seconds, reverse, cap_mbit);
    Report("ours (libssh2, tun-l3-v2)", reverse ? "download" : "upload", r, SelfCPU() - c0);
    std::printf("  libssh2 live bytes %lld\n",
                static_cast<long long>(vdev::SSHLibraryLiveBytes()));
  }
  // Where the time went, per thread.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      Cpu c = StatCPU(std::string("/proc/self/task/") + e->d_name + "/stat");
      std::printf("  thread %s: user %.2f s, system %.2f s\n", e->d_name, c.user, c.sys);
    }
    closedir(d);
  }
  t->DestroyVDev();
  return 0;
}

int KeepAlive(int count) {
  Keys k;
  auto ns = PeerWithNode(k, false);
  if (!ns) return 1;
  const auto every = 2s;
  auto t = StartOurs(*ns, k, every);
  if (!t) return 1;
  std::printf("keepalives  libssh2 live bytes  RSS KiB\n");
  const Cpu cpu0 = SelfCPU();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i <= count; i++) {
    if (i % 30 == 0) {
      std::printf("%10d  %18lld  %7ld\n", i, static_cast<long long>(vdev::SSHLibraryLiveBytes()),
                  RSSKiB());
      std::fflush(stdout);
    }
    std::this_thread::sleep_until(start + every * (i + 1) + 500ms);
  }
  std::string ev = ReadFile(k.dir + "/events");
  size_t seen = 0;
  for (size_t p = ev.find("keepalive@"); p != std::string::npos; p = ev.find("keepalive@", p + 1))
    seen++;
  std::printf("keepalive requests seen by the node: %zu\n", seen);
  const Cpu used = SelfCPU() - cpu0;
  std::printf("CPU over the idle run: user %.2f s, system %.2f s\n", used.user, used.sys);
  t->DestroyVDev();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "throughput";
  if (mode == "pairs") {
    // pairs [seconds] [rounds] [Mbit/s]
    return Pairs(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 5,
                 argc > 4 ? std::atof(argv[4]) : 0);
  }
  if (mode == "keepalive") return KeepAlive(argc > 2 ? std::atoi(argv[2]) : 240);
  if (mode == "upload" || mode == "download" || mode == "sequence") {
    // sequence: upload, download, download on one connection
    std::vector<bool> dirs = {mode == "download"};
    if (mode == "sequence") dirs = {false, true, true};
    return OursOnly(argc > 2 ? std::atoi(argv[2]) : 10, dirs, argc > 3 ? std::atof(argv[3]) : 0);
  }
  // throughput [seconds] [upload|download]
  std::vector<bool> dirs = {false, true};
  if (argc > 3) dirs = {std::string(argv[3]) == "download"};
  return Throughput(argc > 2 ? std::atoi(argv[2]) : 10, dirs);
}
