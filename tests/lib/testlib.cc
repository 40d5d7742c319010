/*
 * Runs tools as child processes, reads process state out of /proc, and builds throwaway folders,
 * network namespaces and a mute TCP listener for tests. Blocking runs and background runs both
 * start through SpawnWith and reap through waitpid, with a death by signal reported as 128 plus
 * its number. PeerNetns reuses these runners by putting an "ip netns exec" prefix before the
 * command, and keeps its background processes so that they stop before the namespace is removed.
 * Cleanup is tied to destructors, and setup problems are reported as failures of the running gtest
 * test.
 */
#include "tests/lib/testlib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace testlib {
namespace {

// The pointers borrow the strings' own buffers, so `argv` must outlive the result and stay
// unchanged; the closing null is what exec needs to find the end.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns the pid, or the negated errno of the failed spawn, so callers test for a value below 0
// and negate it again for strerror. A negative `out_fd` leaves the child on the test's own stdout
// and stderr.
pid_t SpawnWith(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  pid_t pid = -1;
  auto args = Argv(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -rc;
  return pid;
}

// Blocks until the child ends, retrying when a signal interrupts the wait. A child killed by
// SIGKILL (9) yields 137; -1 means that the wait itself failed, for example because the child was
// already reaped.
int WaitStatus(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

// comm, state and wait channel of each thread, with the kernel stack.
void DescribeThreads(pid_t pid, std::string& out) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string cmd = ReadFile(base + "/cmdline");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  out += "process " + std::to_string(pid) + ": " + Trimmed(cmd) + "\n";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    const std::string t = task.path().string();
    const std::string stat = ReadFile(t + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')': in "12 (a) b) S 1" the state is two characters after it.
    const size_t close = stat.rfind(')');
    const std::string state = close == std::string::npos || close + 2 >= stat.size() ? "?" : stat.substr(close + 2, 1);
    out += "  thread " + task.path().filename().string() + " " + Trimmed(ReadFile(t + "/comm")) + " state " + state +
           " wchan " + Trimmed(ReadFile(t + "/wchan")) + "\n";
    std::istringstream stack(ReadFile(t + "/stack"));
    std::string line;
    for (int i = 0; i < 8 && std::getline(stack, line); ++i) out += "    " + line + "\n";
  }
}

}  // namespace

int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // Reads the first word of a line and skips the rest until the key matches; "VmRSS: 1234 kB"
  // gives 1234. A process without that line, or without a status file, falls through to -1.
  while (in >> key) {
    if (key == "VmRSS:") {
      int64_t kib = -1;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

bool Alive(pid_t pid) {
  // Signal 0 delivers nothing and just probes the pid. A zombie still passes this probe, hence the
  // look at its state below.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool ProcessWithArgs(const std::vector<std::string>& args) {
  std::string run;
  // The kernel separates arguments in cmdline with NUL bytes, so {"ip", "netns"} becomes
  // "ip\0netns\0". That matches "/sbin/ip\0netns\0add\0", but not a process whose second argument
  // is "netns2".
  for (const auto& a : args) run += a + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // A process that ends meanwhile reads as empty.
    if (ReadFile(entry.path().string() + "/cmdline").find(run) != std::string::npos) return true;
  }
  return false;
}

std::string DescribeProcess(pid_t pid) {
  std::string out;
  DescribeThreads(pid, out);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // What follows the name starts with the state and then the parent's pid, which is how direct
    // children are found; grandchildren are not followed.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) DescribeThreads(static_cast<pid_t>(std::stol(name)), out);
  }
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    out += Exec({"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 20"}).output;
  }
  return out;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string. On failure path_ stays
  // empty, which tells the destructor to remove nothing.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelm-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CommandResult Exec(const std::vector<std::string>& argv) {
  CommandResult r;
  int fds[2];
  // Close-on-exec keeps both ends out of other children started at the same time; a stray copy of
  // the write end would hold back the end of file. The copies made on descriptors 1 and 2 lose the
  // flag and survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  corelib::Fd out(fds[0]);
  corelib::Fd childOut(fds[1]);
  pid_t pid = SpawnWith(argv, childOut.get());
  childOut.reset();  // the child holds its own copy
  if (pid < 0) {
    r.status = 127;
    r.output = "spawn " + argv[0] + ": " + std::strerror(-pid);
    return r;
  }
  char buf[4096];
  // The output is drained before the wait, because a child that fills the pipe would block and
  // never exit. The loop ends when the last holder of the write end closes it, which includes
  // descendants that inherited it.
  for (;;) {
    ssize_t n = read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  out.reset();
  r.status = WaitStatus(pid);
  return r;
}

std::string MustExec(const std::vector<std::string>& argv) {
  CommandResult r = Exec(argv);
  EXPECT_EQ(r.status, 0) << Joined(argv) << "\n" << r.output;
  return r.output;
}

Background::~Background() {
  if (pid_ > 0) Stop();
}

// Polls 100 times at 20 ms, so a process has about 2 seconds to act on SIGTERM before SIGKILL.
// Zeroing pid_ once reaped makes a later Stop return -1 and keeps the destructor from signalling a
// pid the system may have reused.
int Background::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int st;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      pid_ = 0;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  int status = WaitStatus(pid_);
  pid_ = 0;
  return status;
}

std::unique_ptr<Background> Spawn(const std::vector<std::string>& argv) {
  pid_t pid = SpawnWith(argv, -1);
  if (pid < 0) {
    ADD_FAILURE() << "spawn " << Joined(argv) << ": " << std::strerror(-pid);
    return nullptr;
  }
  return std::make_unique<Background>(pid);
}

std::unique_ptr<PeerNetns> PeerNetns::Create() {
  static std::atomic<int> counter{0};
  const int n = counter.fetch_add(1);
  std::unique_ptr<PeerNetns> ns(new PeerNetns());
  // Linux limits interface names to 15 characters: "vh", at most five pid digits and "x" take 8,
  // leaving 7 for the counter. Pid 1234567 with n = 0 gives "vh34567x0".
  const std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(n);
  ns->name_ = "peer" + tag;
  ns->host_if_ = "vh" + tag;
  ns->peer_if_ = "vp" + tag;
  // 10.201-250.x.0/24: one /24 per peer of this process.
  const int a = 201 + (n / 250) % 50;
  const int b = n % 250;
  const std::string net = "10." + std::to_string(a) + "." + std::to_string(b) + ".";
  ns->host_addr_ = net + "1";
  ns->peer_addr_ = net + "2";
  testlib::MustExec({"ip", "netns", "add", ns->name_});
  testlib::MustExec({"ip", "link", "add", ns->host_if_, "type", "veth", "peer", "name", ns->peer_if_});
  // The peer end gets its address only after this move, since an interface loses its addresses
  // when it changes namespace.
  testlib::MustExec({"ip", "link", "set", ns->peer_if_, "netns", ns->name_});
  testlib::MustExec({"ip", "addr", "add", ns->host_addr_ + "/24", "dev", ns->host_if_});
  testlib::MustExec({"ip", "link", "set", ns->host_if_, "up"});
  ns->MustExec({"ip", "addr", "add", ns->peer_addr_ + "/24", "dev", ns->peer_if_});
  ns->MustExec({"ip", "link", "set", ns->peer_if_, "up"});
  ns->MustExec({"ip", "link", "set", "lo", "up"});
  return ns;
}

// Processes go first, so that none still runs in the namespace when its name is deleted. Deleting
// the host end of a veth pair removes the other end too. Failures are ignored here, as setup may
// have stopped halfway.
PeerNetns::~PeerNetns() {
  procs_.clear();
  testlib::Exec({"ip", "link", "del", host_if_});
  testlib::Exec({"ip", "netns", "del", name_});
}

static std::vector<std::string> InNs(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

CommandResult PeerNetns::Exec(const std::vector<std::string>& argv) const {
  return testlib::Exec(InNs(name_, argv));
}

std::string PeerNetns::MustExec(const std::vector<std::string>& argv) const {
  return testlib::MustExec(InNs(name_, argv));
}

// The returned pointer is borrowed: procs_ owns the process, and the pointer stays valid as more
// are added, until the namespace object is destroyed.
Background* PeerNetns::Spawn(const std::vector<std::string>& argv) {
  auto p = testlib::Spawn(InNs(name_, argv));
  if (!p) return nullptr;
  procs_.push_back(std::move(p));
  return procs_.back().get();
}

ChildEnv::ChildEnv(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    // Names in `set` are dropped here and appended below, so each appears with its new value, even
    // when `unset` lists it too.
    if (set.count(name) == 0 && std::find(unset.begin(), unset.end(), name) == unset.end()) {
      vars_.push_back(std::move(kv));
    }
  }
  for (const auto& [k, v] : set) vars_.push_back(k + "=" + v);
  // Pointers are taken only after vars_ is complete, because growth of the vector could move the
  // strings and leave them dangling.
  for (std::string& v : vars_) ptrs_.push_back(v.data());
  ptrs_.push_back(nullptr);
}

int PeerNetns::RunFunction(const std::function<int()>& fn) const {
  const std::string path = "/run/netns/" + name_;
  pid_t pid = fork();
  if (pid < 0) return -1;
  // setns moves just the calling thread, and the forked child has only one, so the test stays in
  // its own namespace. _exit skips the exit handlers and stream flushes inherited from the test.
  // Exit status 126 marks a failed join; fn's result keeps its low 8 bits, so 256 comes back as 0.
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
    _exit(fn());
  }
  return WaitStatus(pid);
}

SilentListener::SilentListener() {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int fd = fd_.get();
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "listener: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  taker_ = std::jthread([this, fd](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit lets the loop notice a stop request while no client connects.
      if (::poll(&p, 1, 100) != 1) continue;
      corelib::Fd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      // Keeping the descriptor open leaves the client connected and waiting; dropping it would
      // close the connection and end the wait early.
      held_.push_back(std::move(c));
      ++accepted_;
    }
  });
}

SilentListener::~SilentListener() {
  // Assigning an empty jthread requests the stop and joins the old thread, which may take one poll
  // interval.
  taker_ = {};  // joined before what it holds closes
}

}  // namespace testlib
