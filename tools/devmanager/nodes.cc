/*
 * Brings the manager's service nodes up as real processes in network namespaces and takes them
 * down again. StartNode copies the state, makes sure the namespace exists, starts wireguard-go or
 * the SSH script, waits until it is ready and only then enters it in nodes_, where SetEcho, Grant
 * and the lookups find it. Grants arrive through a manager callback over a shared link, which the
 * destructor cuts before it stops anything. A node has to be started before a client is granted
 * it, because a grant for a node not in nodes_ is dropped.
 */
#include "tools/devmanager/nodes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "corelib/base/fd.h"
#include "utils/exec.h"

extern char** environ;

namespace tools::devmanager {
namespace {

// A UDP echo for the daemon's port-health probe.
constexpr char kEcho[] = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
)";

// Runs argv inside the namespace by putting "ip netns exec" in front, for at most 20 seconds. The
// error names only argv, without that prefix.
corelib::Result<void> Run(const std::string& netns, std::vector<std::string> argv) {
  std::vector<std::string> args = {"netns", "exec", netns};
  args.insert(args.end(), argv.begin(), argv.end());
  auto r = utils::CombinedOutput({.name = "ip", .args = args, .timeout = std::chrono::seconds(20)});
  if (!r.has_value()) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return corelib::Fail(corelib::Wrap(r.error(), cmd));
  }
  return corelib::Ok();
}

// A wg command run where the node's wireguard-go keeps its socket (its own
// mount namespace when wg_pid is set); other commands unchanged.
std::vector<std::string> WgArgs(pid_t wg_pid, std::vector<std::string> argv) {
  if (wg_pid <= 0 || argv.empty() || argv[0] != "wg") return argv;
  // Only the mount namespace is joined here; the network namespace comes from the "ip netns exec"
  // that Run puts in front.
  std::vector<std::string> out = {"nsenter", "-t", std::to_string(wg_pid), "-m", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Starts argv in the background with its output appended to log.
corelib::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order, so stderr joins stdout only after stdout has become the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp needs a null-terminated array; the pointers borrow argv's strings, which outlive
  // the call.
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return corelib::Fail(corelib::Errorf("start {}: {}", argv[0], strerror(rc)));
  return pid;
}

// Asks with SIGTERM, polls for about 2 seconds (100 times 20 ms), then forces with SIGKILL and
// blocks until the process is reaped. The pid must be a child of this process, since waitpid works
// on no other.
void Kill(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ok();
}

std::string Host(const std::string& ep) {
  if (!ep.empty() && ep[0] == '[') return ep.substr(1, ep.find(']') - 1);
  return ep.substr(0, ep.rfind(':'));
}

std::string Port(const std::string& ep) { return ep.substr(ep.rfind(':') + 1); }

std::string Prefix(const std::string& cidr) {
  const auto slash = cidr.find('/');
  return slash == std::string::npos ? "32" : cidr.substr(slash + 1);
}

// The first host address of an IPv4 network ("" for 0.0.0.0/0 and others).
std::string FirstHost(const std::string& cidr) {
  in_addr a{};
  const auto slash = cidr.find('/');
  if (slash == std::string::npos || inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1) return "";
  if (a.s_addr == 0) return "";
  const int bits = std::stoi(cidr.substr(slash + 1));
  // A /31 or /32 has no separate network address to step over, so the address is used as written.
  if (bits >= 31) return cidr.substr(0, slash);
  a.s_addr = htonl(ntohl(a.s_addr) + 1);
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

std::string SourceDefault() {
#ifdef KELM_SSH_NODE_SCRIPT
  return KELM_SSH_NODE_SCRIPT;
#else
  return "tests/peers/ssh/service_node.py";
#endif
}

}  // namespace

NodeHost::NodeHost(Manager& m, NodeHostOptions o) : m_(m), o_(std::move(o)), link_(std::make_shared<Link>()) {
  if (o_.ssh_node_script.empty()) o_.ssh_node_script = SourceDefault();
  link_->host = this;
  // The manager keeps the callback, which may outlive this host, so it holds the link weakly.
  // Grant runs with the link's mutex held, and the destructor therefore waits for a grant in
  // progress.
  std::weak_ptr<Link> weak = link_;
  m_.OnGrant([weak](const ClientGrant& g) {
    if (auto l = weak.lock()) {
      std::lock_guard lk(l->mu);
      if (l->host) l->host->Grant(g);
    }
  });
}

NodeHost::~NodeHost() {
  {
    // Cutting the link comes first: once the mutex is released no further grant can reach the
    // members that are about to go away.
    std::lock_guard lk(link_->mu);
    link_->host = nullptr;
  }
  StopAll();
}

corelib::Result<void> NodeHost::Netns(const std::string& name, const std::string& endpoint_host) {
  // A namespace that already exists is used as it is and not recorded, so StopAll leaves it in
  // place.
  if (std::filesystem::exists("/run/netns/" + name)) return corelib::Ok();
  if (!o_.create_netns) return corelib::Fail(corelib::Errorf("network namespace {} does not exist", name));
  in_addr a{};
  if (inet_pton(AF_INET, endpoint_host.c_str(), &a) != 1) {
    return corelib::Fail(corelib::Errorf("endpoint host {} is no IPv4 address", endpoint_host));
  }
  in_addr gw{htonl((ntohl(a.s_addr) & 0xffffff00u) | 1u)};
  char buf[INET_ADDRSTRLEN];
  const std::string host_addr = inet_ntop(AF_INET, &gw, buf, sizeof buf);
  const std::string host_if = fmt::format("dmh{}", made_netns_.size());
  const std::string peer_if = fmt::format("dmp{}", made_netns_.size());
  // The order matters: the namespace must exist before the veth end moves into it, and that end
  // gets its address after the move because changing namespaces drops addresses.
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", name},
      {"link", "add", host_if, "type", "veth", "peer", "name", peer_if},
      {"link", "set", peer_if, "netns", name},
      {"addr", "add", host_addr + "/24", "dev", host_if},
      {"link", "set", host_if, "up"},
      {"-n", name, "addr", "add", endpoint_host + "/24", "dev", peer_if},
      {"-n", name, "link", "set", peer_if, "up"},
      {"-n", name, "link", "set", "lo", "up"},
  };
  // Recorded before the steps run, so StopAll also clears away a namespace that was only half set
  // up.
  made_netns_.push_back(name);
  made_links_.push_back(host_if);
  for (const auto& s : steps) {
    if (auto r = utils::CombinedOutput({.name = "ip", .args = s}); !r.has_value()) {
      return corelib::Fail(corelib::Wrapf(r.error(), "create namespace {}", name));
    }
  }
  return corelib::Ok();
}

// Stops at the first failure and returns it; nodes started before that keep running until StopAll.
// Nodes without a netns are skipped and need StartNode with a namespace given.
corelib::Result<void> NodeHost::StartAll() {
  for (const auto& net : m_.GetState().networks) {
    for (const auto& node : net.nodes) {
      if (node.netns.empty()) continue;
      if (auto r = StartNode(net.id, node.id); !r.has_value()) return r;
    }
  }
  return corelib::Ok();
}

corelib::Result<void> NodeHost::StartNode(const std::string& network_id, const std::string& node_id,
                                          const std::string& netns_arg) {
  // The local copy keeps the net and node pointers valid until the end, whatever happens to the
  // manager's state meanwhile.
  const State st = m_.GetState();
  const Network* net = nullptr;
  const ServiceNode* node = nullptr;
  for (const auto& n : st.networks) {
    if (n.id != network_id) continue;
    net = &n;
    for (const auto& s : n.nodes) {
      if (s.id == node_id) node = &s;
    }
  }
  if (node == nullptr) return corelib::Fail(corelib::Errorf("no node {} in network {}", node_id, network_id));
  const std::string ns = netns_arg.empty() ? node->netns : netns_arg;
  if (ns.empty()) return corelib::Fail(corelib::Errorf("node {} names no namespace", node_id));
  if (auto r = Netns(ns, Host(node->endpoint)); !r.has_value()) return r;
  std::filesystem::create_directories(o_.work_dir);

  Running run;
  run.netns = ns;
  run.kind = node->kind;
  const std::string log = o_.work_dir + "/" + node->id + ".log";
  const std::string prefix = Prefix(net->segment);
  {
    std::lock_guard lk(mu_);
    // Both kinds draw from one counter, so the numbers differ across kinds too, for example dmwg0
    // and then dmssh1.
    run.device = fmt::format("{}{}", node->kind == "wireguard" ? "dmwg" : "dmssh", next_dev_++);
  }
  if (node->kind == "wireguard") {
    const std::string keyfile = o_.work_dir + "/" + node->id + ".key";
    // Private key: made unreadable to others before anything is written.
    corelib::Fd key(open(keyfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    const int kfd = key.get();
    if (kfd < 0) return corelib::Fail(corelib::Errorf("write {}: {}", keyfile, strerror(errno)));
    // The mode given to open counts only for a new file; a key file left from an earlier run needs
    // it set again.
    fchmod(kfd, 0600);
    const std::string text = node->wg_private_key + "\n";
    const bool written = write(kfd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    key.reset();
    if (!written) return corelib::Fail(corelib::Errorf("write {}", keyfile));
    // The -f flag keeps wireguard-go in the foreground, so the pid from Spawn stays the one to
    // stop later.
    std::vector<std::string> wgGo = {"ip", "netns", "exec", ns, "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                                     "wireguard-go", "-f", run.device};
    if (o_.private_wg_sockets) {
      // Every step execs the next, so the pid is wireguard-go's own.
      wgGo = {"ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private", "sh", "-c",
              "mkdir -p /var/run/wireguard && mount -t tmpfs tmpfs /var/run/wireguard && exec env "
              "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f " + run.device};
    }
    auto pid = Spawn(wgGo, log);
    if (!pid.has_value()) return corelib::Fail(pid.error());
    run.pids.push_back(*pid);
    if (o_.private_wg_sockets) run.wg_pid = *pid;
    // /var/run is usually a link to /run, which a path through /proc/PID/root
    // would resolve in our own mounts.
    const std::string sock = (o_.private_wg_sockets ? fmt::format("/proc/{}/root/run", *pid) : "/var/run") +
                             "/wireguard/" + run.device + ".sock";
    // wg configures the device through this socket, so the commands below would fail before it
    // exists.
    if (!WaitFor([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(10))) {
      // The node is not in nodes_ yet and StopAll cannot see it, so each failure from here on has
      // to stop the processes itself.
      for (pid_t p : run.pids) Kill(p);
      return corelib::Fail(corelib::Errorf("wireguard-go for {} did not start (see {})", node->id, log));
    }
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"wg", "set", run.device, "private-key", keyfile, "listen-port", Port(node->endpoint)},
             {"ip", "addr", "add", node->service_virtual_ip + "/" + prefix, "dev", run.device},
             {"ip", "link", "set", run.device, "up"}}) {
      if (auto r = Run(ns, WgArgs(run.wg_pid, argv)); !r.has_value()) {
        for (pid_t p : run.pids) Kill(p);
        return r;
      }
    }
  } else {
    run.authorized_file = o_.work_dir + "/" + node->id + ".authorized_keys";
    // Emptied at each start, so clients granted in an earlier run are not let in.
    std::ofstream(run.authorized_file, std::ios::trunc).close();
    const std::string events = o_.work_dir + "/" + node->id + ".events";
    const std::string ctl = o_.work_dir + "/" + node->id + ".ctl";
    std::filesystem::create_directories(ctl);
    // Emptied before the script starts; otherwise a "listening" left from an earlier run would end
    // the wait below too early.
    std::ofstream(events, std::ios::trunc).close();
    std::string client_vip = node->client_virtual_ip;
    // Without a client address in the state, the one the manager would hand out is used, so both
    // ends of the tunnel agree.
    if (client_vip.empty()) {
      auto cfg = m_.OnlineConfigFor(network_id, node_id);
      if (cfg) client_vip = cfg->ssh().client_virtual_ip();
    }
    auto pid = Spawn({"ip", "netns", "exec", ns, o_.python, o_.ssh_node_script, "--listen", Host(node->endpoint),
                      "--port", Port(node->endpoint), "--host-key", node->ssh_host_key_file,
                      "--authorized-keys-file", run.authorized_file, "--tun", run.device, "--tun-addr",
                      node->service_virtual_ip, "--peer-addr", client_vip, "--events", events, "--ctl", ctl},
                     log);
    if (!pid.has_value()) return corelib::Fail(pid.error());
    run.pids.push_back(*pid);
    const auto listening = [&] {
      std::ifstream in(events);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return all.find("listening") != std::string::npos;
    };
    if (!WaitFor(listening, std::chrono::seconds(15))) {
      for (pid_t p : run.pids) Kill(p);
      return corelib::Fail(corelib::Errorf("the SSH node {} did not start (see {})", node->id, log));
    }
  }
  // Something to reach behind the node: the first address of each routed network.
  for (const auto& cidr : net->proxy_cidrs) {
    const std::string addr = FirstHost(cidr);
    if (!addr.empty()) (void)Run(ns, {"ip", "addr", "add", addr + "/32", "dev", "lo"});
  }
  run.probe_port = node->probe_port;
  run.log = log;
  {
    // The lock covers only the insertion, since SetEcho below takes the same non-recursive mutex.
    std::lock_guard lk(mu_);
    nodes_[node->id] = std::move(run);
  }
  return node->probe_port > 0 ? SetEcho(node->id, true) : corelib::Ok();
}

// Switching to the state already in force succeeds and changes nothing. Success on start means the
// process was spawned, not that its socket is bound, so a first probe may need repeating.
corelib::Result<void> NodeHost::SetEcho(const std::string& node_id, bool on) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return corelib::Fail(corelib::Errorf("node {} is not running", node_id));
  Running& run = it->second;
  if (!on) {
    if (run.echo > 0) Kill(run.echo);
    run.echo = 0;
    return corelib::Ok();
  }
  // A node without a probe port has nothing to echo, which counts as success.
  if (run.echo > 0 || run.probe_port <= 0) return corelib::Ok();
  auto pid = Spawn({"ip", "netns", "exec", run.netns, o_.python, "-c", kEcho, std::to_string(run.probe_port)}, run.log);
  if (!pid.has_value()) return corelib::Fail(pid.error());
  run.echo = *pid;
  return corelib::Ok();
}

// Called by the manager's callback with the link's mutex held; mu_ is taken second, and that order
// has to stay the same elsewhere.
void NodeHost::Grant(const ClientGrant& g) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(g.node.id);
  if (it == nodes_.end()) return;
  Running& run = it->second;
  if (run.kind == "wireguard" && !g.wg_public_key.empty()) {
    (void)Run(run.netns, WgArgs(run.wg_pid, {"wg", "set", run.device, "peer", g.wg_public_key, "allowed-ips",
                                      g.client_virtual_ip + "/32"}));
    run.client_keys.push_back(g.wg_public_key);
  } else if (run.kind == "ssh" && !g.ssh_public_key.empty()) {
    // The stream is a temporary, so it is flushed and closed, and the key is in the file, before
    // Grant goes on.
    std::ofstream(run.authorized_file, std::ios::app) << g.ssh_public_key << "\n";
    run.client_keys.push_back(g.ssh_public_key);
  }
}

void NodeHost::StopAll() {
  std::map<std::string, Running> nodes;
  {
    std::lock_guard lk(mu_);
    // Taking the map out under the lock lets the slow stops run without it; a grant arriving
    // meanwhile finds no node. A second call finds everything empty and does nothing.
    nodes.swap(nodes_);
  }
  for (auto& [id, run] : nodes) {
    for (pid_t p : run.pids) Kill(p);
    if (run.echo > 0) Kill(run.echo);
    if (run.kind == "wireguard") (void)Run(run.netns, {"ip", "link", "del", run.device});
  }
  // Deleting the host end of a veth pair removes its peer as well. Links and namespaces go after
  // the processes, because a process still running inside would keep a namespace alive.
  for (const auto& l : made_links_) (void)utils::CombinedOutput({.name = "ip", .args = {"link", "del", l}});
  for (const auto& ns : made_netns_) {
    (void)utils::CombinedOutput({.name = "ip", .args = {"netns", "del", ns}});
  }
  made_links_.clear();
  made_netns_.clear();
}

// Returns a copy made under the lock. A node that is not running and one without grants both give
// an empty list.
std::vector<std::string> NodeHost::ClientKeys(const std::string& node_id) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(node_id);
  return it == nodes_.end() ? std::vector<std::string>{} : it->second.client_keys;
}

std::string NodeHost::DeviceOf(const std::string& node_id) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(node_id);
  return it == nodes_.end() ? "" : it->second.device;
}

}  // namespace tools::devmanager
