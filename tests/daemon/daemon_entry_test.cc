// The real daemon binary started and stopped inside the sandbox: the checks
// before start-up, the service-manager datagrams, the signal handling, the
// clean-up after a crashed run and the fixed log settings.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/testlib.h"
#include "utils/dns/dns.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kLogDir = "/var/log/kelm/client/daemon";
const std::string kRuntimeLog = kLogDir + "/zezed_runtime.log";
const std::string kConfDir = "/etc/kelm/client";
const std::string kConfFile = kConfDir + "/client.conf";

std::string DaemonBinary() { return KELM_DAEMON_BIN; }

// The daemon as a child process, its output kept in files.
class Daemon {
 public:
  struct Options {
    std::optional<std::string> notifySocket;  // NOTIFY_SOCKET; unset when empty
    bool asNobody = false;
    std::optional<std::string> path;  // PATH for the daemon
  };

  explicit Daemon(const Options& opts) {
    out_ = dir_ / "stdout";
    err_ = dir_ / "stderr";
    // Made before the fork: the child of a threaded test may only make system calls.
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    if (opts.notifySocket) {
      set["NOTIFY_SOCKET"] = *opts.notifySocket;
    } else {
      unset.push_back("NOTIFY_SOCKET");
    }
    if (opts.path) set["PATH"] = *opts.path;
    testlib::ChildEnv env(set, unset);
    const std::string bin = DaemonBinary();
    std::vector<const char*> argv;
    if (opts.asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(bin.c_str());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      execve(argv[0], const_cast<char* const*>(argv.data()), env.get());
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) const { kill(pid_, sig); }

  // The exit status (128 + signal for a killed process); kills the daemon
  // and fails the test when it does not end in time.
  int Wait(std::chrono::seconds limit = 30s) {
    if (status_) return *status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the daemon did not end in time";
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

  std::string Stdout() const { return testlib::ReadFile(out_); }
  std::string Stderr() const { return testlib::ReadFile(err_); }

 private:
  testlib::TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  // A path, or "@name" for an abstract address.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Addr();
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), Len()), 0) << std::strerror(errno);
  }
  ~NotifySocket() {
    close(fd_);
    if (name_[0] != '@') unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }

  std::optional<std::string> Recv(std::chrono::milliseconds limit = 30s) const {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Fills the receive queue from another socket, so that the next sender
  // blocks until Recv makes room. Returns how many datagrams were queued.
  int Fill() const {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Addr();
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), Len()), 0);
    int n = 0;
    while (send(s, "filler", 6, MSG_DONTWAIT) == 6) ++n;
    close(s);
    return n;
  }

 private:
  sockaddr_un Addr() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') a.sun_path[0] = '\0';
    return a;
  }
  socklen_t Len() const { return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (name_[0] == '@' ? 0 : 1)); }

  std::string name_;
  int fd_ = -1;
};

// The message part of every runtime log line, in order.
std::vector<std::string> RuntimeMessages() {
  std::vector<std::string> out;
  std::istringstream in(testlib::ReadFile(kRuntimeLog));
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find("]: ");
    if (colon == std::string::npos) continue;
    std::string msg = line.substr(colon + 3);
    if (!msg.empty() && msg.back() == ' ') msg.pop_back();
    out.push_back(msg);
  }
  return out;
}

bool WaitForLogLine(const std::string& text, std::chrono::seconds limit = 30s) {
  return testlib::WaitUntil(
      [&] {
        const auto messages = RuntimeMessages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
      },
      limit);
}

const std::string kStarted = "KELM Client Daemon started successfully.";
const std::string kInitializing = "STATUS=Initializing KELM Client Daemon\n";
const std::string kReady = "READY=1\nSTATUS=KELM Client CLI socket is ready\n";
const std::string kStopping = "STOPPING=1\nSTATUS=Stopping KELM Client Daemon...\n";

// The entry's own lines, in the order they must come.
std::vector<std::string> EntryLines(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& m : all) {
    if (m.rfind("KELM Client Daemon", 0) == 0 || m.rfind("receive signal", 0) == 0 ||
        m.rfind("Failed to notify", 0) == 0) {
      out.push_back(m);
    }
  }
  return out;
}

class DaemonEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kConfDir);
    fs::remove_all("/var/log/kelm/client");
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
  }
  void WriteConfig(const std::string& text) {
    fs::create_directories(kConfDir);
    std::ofstream(kConfFile) << text;
  }
  testlib::TempDir work_;
};

// Refusals before the configuration or the logs are touched: one line on
// standard error, exit status 1.
TEST_F(DaemonEntryTest, RefusedBeforeAnythingIsTouched) {
  testlib::TempDir emptyPath;
  struct Case {
    const char* name;
    Daemon::Options opts;
    std::string line;  // after the time stamp
  };
  const std::vector<Case> cases = {
      {"ordinary user", {.notifySocket = std::nullopt, .asNobody = true, .path = std::nullopt},
       "Please run with root privileges \\(e\\.g\\., use sudo\\)\\."},
      {"instance check fails", {.notifySocket = std::nullopt, .asNobody = false, .path = emptyPath.path()},
       "Failed to check if KELM Client Daemon is running: .*pgrep.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d(c.opts);
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_THAT(d.Stderr(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + c.line + "\n"));
    EXPECT_FALSE(fs::exists("/var/log/kelm/client"));
    EXPECT_FALSE(fs::exists(kConfDir));
  }
}

TEST_F(DaemonEntryTest, SecondInstanceIsRefused) {
  Daemon first({});
  ASSERT_TRUE(WaitForLogLine(kStarted)) << first.Stderr();
  Daemon second({});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Stderr(), MatchesRegex("[0-9/]{10} [0-9:]{8} A KELM Client Daemon instance is currently "
                                            "running\\. Please stop it first\\.\n"));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// Start, a signal, stop: the datagrams the service manager sees and the
// runtime log's account of it.
TEST_F(DaemonEntryTest, NotificationsAndOrderlyStop) {
  struct Case {
    const char* name;
    std::string socket;    // bound by the test; empty: none
    std::string envValue;  // NOTIFY_SOCKET; empty: unset
    int sig;
    const char* sigText;
    bool delivered;
  };
  const std::string path = work_ / "notify.sock";
  const std::string abstract = "@kelm-entry-test-" + std::to_string(getpid());
  const std::vector<Case> cases = {
      {"path socket", path, path, SIGTERM, "terminated", true},
      {"abstract socket", abstract, abstract, SIGINT, "interrupt", true},
      {"unset", path, "", SIGQUIT, "quit", false},
      {"socket missing", "", work_ / "missing.sock", SIGTERM, "terminated", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/var/log/kelm/client");
    std::optional<NotifySocket> sock;
    if (!c.socket.empty()) sock.emplace(c.socket);
    Daemon::Options opts;
    if (!c.envValue.empty()) opts.notifySocket = c.envValue;
    Daemon d(opts);

    if (c.delivered) {
      EXPECT_EQ(sock->Recv(), kInitializing);
      EXPECT_EQ(sock->Recv(), kReady);
    }
    ASSERT_TRUE(WaitForLogLine(kStarted)) << d.Stderr();
    d.Signal(c.sig);
    if (c.delivered) {
      EXPECT_EQ(sock->Recv(), kStopping);
    }
    EXPECT_EQ(d.Wait(), 0) << d.Stderr();
    if (sock) {
      EXPECT_EQ(sock->Recv(200ms), std::nullopt);
    }

    std::vector<std::string> want = {"KELM Client Daemon version: ", "KELM Client Daemon starting...", kStarted,
                                     std::string("receive signal [") + c.sigText + "], stopping KELM Client Daemon...",
                                     "KELM Client Daemon stopped gracefully."};
    if (!c.envValue.empty() && !c.delivered) {
      want.insert(want.begin() + 2, "Failed to notify systemd startup status: ");
      want.insert(want.begin() + 3, "Failed to notify systemd ready status: ");
      want.insert(want.begin() + 6, "Failed to notify systemd stopping status: ");
    }
    std::vector<std::string> got = EntryLines(RuntimeMessages());
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_THAT(got[i], ::testing::StartsWith(want[i]));
    EXPECT_THAT(got[0], MatchesRegex("KELM Client Daemon version: [0-9]+\\.[0-9]+\\.[0-9]+-.+"));
    if (!c.envValue.empty() && !c.delivered) {
      EXPECT_THAT(got[2], HasSubstr("no such file or directory"));
    }
  }
}

// Signals that arrive while start-up still runs wait for it: the daemon
// becomes ready, then stops once; the later signals change nothing.
TEST_F(DaemonEntryTest, SignalsDuringStartUpWaitForReady) {
  NotifySocket sock(work_ / "notify.sock");
  const int fillers = sock.Fill();
  ASSERT_GT(fillers, 0);
  // The first notification now blocks the daemon inside start-up.
  Daemon d({.notifySocket = sock.name(), .asNobody = false, .path = std::nullopt});
  ASSERT_TRUE(WaitForLogLine("KELM Client Daemon starting...")) << d.Stderr();
  std::this_thread::sleep_for(200ms);
  // Pending signals of one kind merge in the kernel; of different kinds the
  // waiter takes the lowest number first, so only one kind is sent here.
  d.Signal(SIGTERM);
  d.Signal(SIGTERM);
  for (int i = 0; i < fillers; ++i) ASSERT_EQ(sock.Recv(), "filler");
  EXPECT_EQ(sock.Recv(), kInitializing);
  EXPECT_EQ(sock.Recv(), kReady);
  EXPECT_EQ(sock.Recv(), kStopping);
  // During shut-down.
  d.Signal(SIGINT);
  d.Signal(SIGQUIT);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  const auto lines = EntryLines(RuntimeMessages());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], kStarted);
  EXPECT_THAT(lines[3], ::testing::StartsWith("receive signal [terminated]"));
  EXPECT_EQ(lines[4], "KELM Client Daemon stopped gracefully.");
  EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
}

// The temporary files of the resolver file's two records as a run killed
// between their creation and their rename leaves them, and one that a live
// writer holds (its lock), which must stay.
class StrayRecords {
 public:
  StrayRecords() {
    for (const std::string& p : kDead) std::ofstream(p) << "half a record";
    held_ = ::open(kHeld.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(held_, 0) << std::strerror(errno);
    EXPECT_EQ(::flock(held_, LOCK_EX), 0) << std::strerror(errno);
  }
  ~StrayRecords() {
    ::close(held_);
    fs::remove(kHeld);
  }
  StrayRecords(const StrayRecords&) = delete;
  StrayRecords& operator=(const StrayRecords&) = delete;

  void ExpectRemoved() const {
    for (const std::string& p : kDead) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(kHeld)) << "a live writer's file was removed";
  }

 private:
  inline static const std::vector<std::string> kDead = {
      "/etc/.resolv.conf.vpn_backup.tmp-77-1", "/etc/.resolv.conf.vpn_state.tmp-77-2",
      "/etc/resolv.conf.vpn_backup.tmp", "/etc/resolv.conf.vpn_state.tmp"};
  inline static const std::string kHeld = "/etc/.resolv.conf.vpn_state.tmp-78-3";
  int held_ = -1;
};

// A run killed before it recorded its DNS in the file (while writing the
// resolver file's records) leaves their temporary files: the next start
// removes them all the same.
TEST_F(DaemonEntryTest, TemporaryRecordsOfAKilledRunGoAtStartWithoutARecord) {
  const StrayRecords strays;
  Daemon d({});
  ASSERT_TRUE(WaitForLogLine(kStarted)) << d.Stderr();
  strays.ExpectRemoved();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// What a crashed run left on the machine and recorded in the file is gone
// once the next run is ready, and the records are emptied.
TEST_F(DaemonEntryTest, CrashLeftoversAreRemovedAtStart) {
  testlib::MustExec({"ip", "tuntap", "add", "dev", "kelm_client", "mode", "tun"});
  testlib::MustExec({"ip", "link", "set", "kelm_client", "up"});
  testlib::MustExec({"ip", "route", "add", "10.77.0.0/24", "dev", "lo", "table", "51820"});
  testlib::MustExec({"ip", "rule", "add", "to", "10.77.0.0/24", "lookup", "51820", "pref", "3000"});
  testlib::MustExec({"ip", "rule", "add", "lookup", "51820", "pref", "3001"});
  testlib::MustExec({"ip", "rule", "add", "lookup", "100", "pref", "3100"});
  testlib::MustExec({"ip", "rule", "add", "lookup", "101", "pref", "3101"});
  const std::string resolvBefore = testlib::ReadFile("/etc/resolv.conf");
  utils::dns::Configurator dns;
  dns.InterfaceName = "kelm_client";
  dns.DNSServers = {"10.77.0.53"};
  auto applied = dns.AddDNS();
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  ASSERT_THAT(testlib::ReadFile("/etc/resolv.conf"), HasSubstr("10.77.0.53"));
  // Killed while it wrote the records again.
  const StrayRecords strays;

  WriteConfig(R"(
ifaces: [kelm_client, kelm_gone]
kelm_table: 51820
local_rules:
  - {table_id: 100, priority: 3100}
  - {table_id: 101, priority: 3101}
dns: [10.77.0.53]
)");
  Daemon d({});
  ASSERT_TRUE(WaitForLogLine(kStarted)) << d.Stderr();

  EXPECT_NE(testlib::Exec({"ip", "link", "show", "kelm_client"}).status, 0);
  const std::string rules = testlib::MustExec({"ip", "rule", "show"});
  EXPECT_THAT(rules, Not(HasSubstr("51820")));
  EXPECT_THAT(rules, Not(ContainsRegex("lookup 10[01]")));
  EXPECT_EQ(testlib::MustExec({"ip", "route", "show", "table", "51820"}), "");
  EXPECT_EQ(testlib::ReadFile("/etc/resolv.conf"), resolvBefore);
  strays.ExpectRemoved();

  const std::string conf = testlib::ReadFile(kConfFile);
  EXPECT_THAT(conf, ContainsRegex("ifaces: \\[\\]"));
  EXPECT_THAT(conf, ContainsRegex("dns: \\[\\]"));
  EXPECT_THAT(conf, ContainsRegex("kelm_table: 0"));
  EXPECT_THAT(conf, ContainsRegex("local_rules: \\[\\]"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(DaemonEntryTest, LogSectionOfTheFileChangesNothing) {
  WriteConfig("log:\n  file: /var/log/kelm/other.log\n  level: error\n");
  Daemon d({});
  ASSERT_TRUE(WaitForLogLine(kStarted)) << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  for (const char* f : {"zezed_runtime.log", "zezed_api.log", "zezed_perf.log", "zezed_entity.log"}) {
    EXPECT_TRUE(fs::exists(kLogDir + "/" + f)) << f;
  }
  EXPECT_FALSE(fs::exists("/var/log/kelm/other.log"));
  // Info lines still reach the file and standard output, with the fixed prefix.
  EXPECT_THAT(testlib::ReadFile(kRuntimeLog), ContainsRegex("\\[zezed\\]\\[INFO \\]\\[[^]]+\\]: KELM Client Daemon starting\\.\\.\\. \n"));
  EXPECT_THAT(d.Stdout(), HasSubstr("KELM Client Daemon stopped gracefully."));
  // The section itself stays in the file as it was.
  EXPECT_THAT(testlib::ReadFile(kConfFile), HasSubstr("/var/log/kelm/other.log"));
}

}  // namespace
