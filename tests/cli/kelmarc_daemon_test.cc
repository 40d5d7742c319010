// kelmarc against the real daemon, the development manager and a WireGuard
// node in a peer namespace: what each show command, connect, stats and
// disconnect print, and the texts of the daemon's and the manager's failures.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lib/daemon_rig.h"
#include "tests/lib/socket_as.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;

const std::string kPrefix = "failed to execute root command: ";
const std::string& kLog = testlib::kDaemonRuntimeLog;


// kelmarc with its standard input closed, in UTC.
testlib::CommandResult kelmarc(const std::string& args) {
  return testlib::Exec({"sh", "-c", std::string("TZ=UTC exec ") + KELMARC_BIN + " " + args + " </dev/null"});
}

class KelmarcWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    wgNs_ = testlib::PeerNetns::Create();
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML(wgNs_->peer_addr()), &managerAddr_));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    auto node = hosts_->StartNode("net-wg", "wg-1", wgNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();

    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  }

  void TearDown() override {
    if (daemon_ > 0) testlib::StopDaemon(daemon_);
    hosts_.reset();
    m_.Stop();
  }

  // Signs in through the socket directly: the login commands are not the
  // subject here.
  void signIn() { testlib::SignInOverSocket(managerAddr_); }

  void expectOutput(const std::string& args, int status, const std::string& want) {
    auto r = kelmarc(args);
    EXPECT_EQ(r.status, status) << args;
    EXPECT_EQ(r.output, want) << args;
  }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> wgNs_;
  dm::Manager m_;
  std::string managerAddr_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
};

TEST_F(KelmarcWithDaemon, ShowConnectStatsDisconnect) {
  // The daemon reports its build's version; it changes with every commit.
  std::string version = kelmarc("show config -v").output;
  ASSERT_EQ(version.rfind("Daemon Version: 0.", 0), 0u) << version;
  version = version.substr(16, version.size() - 17);
  expectOutput("show config", 0,
               "Daemon Version: " + version +
                   "\nStatus: Initialized\nManager Address: <NOT SET>\nManager TLS: false\n"
                   "Username: <Logged Out>\nNetwork: <Not Selected>\nService Node: <AUTO>\n"
                   "Max File Size: <Not Available>\nMax File Count: 5\nSupported File Types: <Not Available>\n");
  expectOutput("stats", 0, "Tunnel is not connected\n");

  signIn();
  expectOutput("show config -f -u -m -v", 0,
               "Daemon Version: " + version + "\nManager Address: " + managerAddr_ +
                   "\nManager TLS: false\nUsername: alice\n"
                   "Max File Size: 3 MB\nMax File Count: 5\nSupported File Types: .txt, .log\n");
  expectOutput("show account", 0,
               "Username: alice\n"
               "Display Name: Alice A.\n"
               "Password: ******\n"
               "Phone: +44 7700900123\n"
               "Email: alice@example.test\n"
               "TOTP: <Not Set>\n"
               "Passkeys: <Not Set>\n"
               "WeChat: <Not Set>\n"
               "Sign In with Apple: <Not Set>\n"
               "Google Sign-In: <Not Set>\n"
               "MFA: Disabled\n"
               "\n"
               "Device Limit: 3\n"
               "Roles: Network Admin\n"
               "\n"
               "Data Plan: periodic\n"
               "  Data Limit: 100 GB / 30 Days\n"
               "\n"
               "Package Used: 7.00 B\n"
               "\n"
               "Subscription Type: Premium (monthly)\n"
               "Subscription Method: stripe\n"
               "Subscription Time: 2026-01-01T00:00:00Z - 2027-01-01T00:00:00Z\n");
  expectOutput("show spaces", 0, "My Spaces: [1]\n- home [personal] (Members: 2, Networks: 1)\n");
  // The network without a node is left out by the daemon.
  expectOutput("show networks", 0, "Available Networks: [1]\n- office (Available Nodes: 1)\n");
  expectOutput("show nodes", 1, "Network Name: " + kPrefix + "EOF\n");
  expectOutput("show nodes -n office", 0, "Available Service Nodes: [1]\n- wg-node\n");
  expectOutput("show nodes -n Office", 1, kPrefix + "network not found\n");
  expectOutput("connect --network=", 1, kPrefix + "network name is empty\n");
  expectOutput("connect", 1, "Network Name: " + kPrefix + "EOF\n");

  expectOutput("connect -n office -s AUTO", 0, "Connected.\n");
  expectOutput("show config -n -t", 0, "Status: Connected\nNetwork: office\n");
  auto stats = kelmarc("stats");
  EXPECT_EQ(stats.status, 0);
  std::regex layout(
      "\\[Connection\\]\n"
      "Connection Time:   \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
      "Endpoint:          " +
      wgNs_->peer_addr() +
      ":51820\n"
      "Routed Network\\(s\\): 10\\.77\\.0\\.0/24\n"
      "Gateway:           100\\.64\\.0\\.1\n"
      "Client Virtual IP: 100\\.64\\.0\\.2\n"
      "\n\\[Plan\\]\n"
      "Data Plan:        periodic\n"
      "Quota:            100 GB / 30 Days\n"
      "Total Plan Usage: 7\\.00 B\n"
      "\n\\[Traffic \\(Current Connection\\)\\]\n"
      "Inbound \\(Download\\): \\d+\\.\\d\\d (B|KB|MB)\n"
      "Outbound \\(Upload\\):  \\d+\\.\\d\\d (B|KB|MB)\n"
      "\n");
  EXPECT_TRUE(std::regex_match(stats.output, layout)) << stats.output;

  expectOutput("disconnect", 0, "Disconnected.\n");
  expectOutput("stats", 0, "Tunnel is not connected\n");
}

TEST_F(KelmarcWithDaemon, FailuresOfDaemonAndManager) {
  // The daemon's own texts pass unchanged.
  expectOutput("show account", 1, kPrefix + "not logged in yet\n");
  // A manager port that is no number, and one that is a number out of range.
  expectOutput("set config -m 127.0.0.1:abc", 1,
               kPrefix + "invalid port in manager address \"127.0.0.1:abc\": strconv.Atoi: parsing \"abc\": "
                         "invalid syntax\n");
  expectOutput("set config -m 127.0.0.1:0", 1,
               kPrefix + "invalid manager address \"127.0.0.1:0\": port \"0\" is not a number from 1 to 65535\n");
  signIn();
  m_.Stop();
  auto r = kelmarc("show account");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, kPrefix + "manager is not reachable\n") << testlib::ReadFile(kLog);
}

// A manager named by a host name whose listener answers the TLS attempt in
// plaintext (as anyone on the path could) is refused, and no call reaches
// it; given by its address, the same manager is taken without TLS, with a
// warning.
TEST_F(KelmarcWithDaemon, PlaintextManagerOnlyByAddress) {
  const std::string port = managerAddr_.substr(managerAddr_.rfind(':') + 1);
  {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "\n127.0.0.1 manager.test\n";
  }
  m_.ClearRequests();
  size_t from = testlib::ReadFile(kLog).size();
  auto r = kelmarc("set config -m manager.test:" + port);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.rfind(kPrefix, 0), 0u) << r.output;
  EXPECT_NE(r.output.find("first record does not look like a TLS handshake"), std::string::npos) << r.output;
  EXPECT_TRUE(m_.Requests().empty()) << "a call reached the manager";
  std::string log = testlib::ReadFile(kLog).substr(from);
  EXPECT_EQ(log.find("Using insecure connection"), std::string::npos) << log;
  EXPECT_EQ(kelmarc("show config -m").output, "Manager Address: <NOT SET>\nManager TLS: false\n");

  from = testlib::ReadFile(kLog).size();
  r = kelmarc("set config -m 127.0.0.1:" + port);
  EXPECT_EQ(r.status, 0) << r.output << testlib::ReadFile(kLog);
  log = testlib::ReadFile(kLog).substr(from);
  EXPECT_NE(log.find("Using insecure connection for IP address/localhost: 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN ]"), std::string::npos) << log;
  EXPECT_NE(log.find("⚠ Non-TLS Connection - Insecure connection established"), std::string::npos) << log;
  EXPECT_FALSE(m_.Requests("GetGlobalConfiguration").empty());
  EXPECT_EQ(kelmarc("show config -m").output, "Manager Address: 127.0.0.1:" + port + "\nManager TLS: false\n");
}

// kelmarc as nobody (65534).
testlib::CommandResult kelmarcAsNobody(const std::string& args) {
  return testlib::Exec({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-C", "/", "sh", "-c",
                        std::string("TZ=UTC exec ") + KELMARC_BIN + " " + args + " </dev/null"});
}

// A process of nobody that connects to the socket and closes again, as fast
// as it can, for at most `seconds`.
pid_t StartConnectFlood(const std::string& path, int seconds) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only system calls from here on: the test has other threads.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
    ::_exit(1);
  }
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < 100'000'000; ++i) {
    if (i % 256 == 0) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= seconds) break;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
  }
  ::_exit(0);
}

// One user connecting in a loop from two processes keeps the backlog of the
// socket full; root's kelmarc still gets through.
TEST_F(KelmarcWithDaemon, ConnectFloodOfOneUserDoesNotKeepRootOut) {
  std::vector<pid_t> flood = {StartConnectFlood(testlib::kDaemonSocket, 60),
                              StartConnectFlood(testlib::kDaemonSocket, 60)};
  for (pid_t p : flood) ASSERT_GT(p, 0);
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 4; ++i) {
    auto r = kelmarc("show config");
    EXPECT_EQ(r.status, 0) << i << ": " << r.output;
    EXPECT_EQ(r.output.rfind("Daemon Version: ", 0), 0u) << i << ": " << r.output;
  }
  for (pid_t p : flood) {
    int status = 0;
    ::kill(p, SIGKILL);
    ::waitpid(p, &status, 0);
  }
}

// A user at the bound of open connections is told so, not that the daemon
// is absent; root is served meanwhile.
TEST_F(KelmarcWithDaemon, UserAtTheConnectionBoundIsToldWhichBound) {
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    const int fd = testlib::ConnectUnixAs(testlib::kDaemonSocket, 65534, 65534);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testlib::SendPreface(fd));
    held.push_back(fd);
  }
  auto r = kelmarcAsNobody("show config");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, kPrefix + "too many open control connections of this user (at most 64)\n");
  r = kelmarc("show config");
  EXPECT_EQ(r.status, 0) << r.output;
  for (int fd : held) ::close(fd);
}

// What the manager names reaches the terminal with its control characters
// escaped (and feedback texts keep their line ends and tabs); printable text
// of any script stays as it is.
// kelmarc as user 65534, as a person runs it: `args` through the shell.
std::string AsNobody(const std::string& args) {
  return std::string("env TZ=UTC HOME=/ setpriv --reuid=65534 --regid=65534 --clear-groups ") + KELMARC_BIN + " " +
         args;
}

// A kelmarc its user stops at the network prompt (Ctrl-Z) and resumes a
// while later: neither it nor the same user's command from another terminal
// meanwhile is refused, and the resumed command connects. A stopped peer is
// the keepalive's to drop, and kelmarc's next call reconnects.
TEST_F(KelmarcWithDaemon, AStoppedKelmarcIsServedWhenItResumes) {
  signIn();
  ::signal(SIGPIPE, SIG_IGN);  // a kelmarc that is gone fails the write, not the test
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const std::string outPath = dir_ / "connect.out";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  const std::string cmd = "exec " + AsNobody("connect");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out);
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::seconds t) { std::this_thread::sleep_until(start + t); };
  at(1s);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  at(5s);
  const auto other = testlib::Exec({"sh", "-c", AsNobody("show config -u") + " </dev/null"});
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_EQ(other.output, "Username: alice\n");
  at(9s);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  at(12s);
  ASSERT_EQ(::write(in[1], "office\n", 7), 7);
  ::close(in[1]);
  int status = -1;
  const bool ended = testlib::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testlib::ReadFile(outPath), "Network Name: Connected.\n");
  expectOutput("disconnect", 0, "Disconnected.\n");
}

// A burst of one user's commands leaves each of its calls' two lines in the
// API log, and no count of lines left out.
TEST_F(KelmarcWithDaemon, ABurstOfOneUsersCommandsIsLoggedWhole) {
  const std::string apiLog = "/var/log/kelm/client/daemon/zezed_api.log";
  const size_t before = testlib::ReadFile(apiLog).size();
  constexpr int kCommands = 30;
  const auto r = testlib::Exec(
      {"sh", "-c",
       "for i in $(seq " + std::to_string(kCommands) + "); do (" + AsNobody("show config") +
           " </dev/null >/dev/null 2>&1 || echo FAILED) & done; wait"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "") << "a command of the burst failed";
  const std::string api = testlib::ReadFile(apiLog).substr(before);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = api.find(what); at != std::string::npos; at = api.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("Unary RPC: /client.cli.CLI/Info started"), size_t{kCommands});
  EXPECT_EQ(count("Unary RPC: /client.cli.CLI/Info started"),
            count("Unary RPC: /client.cli.CLI/Info completed successfully"));
  EXPECT_EQ(count("left out"), 0u) << api.substr(0, 2000);
}

class KelmarcShowsManagerTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML("10.99.0.2"), &managerAddr_));
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    testlib::SignInOverSocket(managerAddr_);
  }
  void TearDown() override {
    if (daemon_ > 0) testlib::StopDaemon(daemon_);
    m_.Stop();
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::string managerAddr_;
  pid_t daemon_ = -1;
};

TEST_F(KelmarcShowsManagerTexts, ControlCharactersAreEscaped) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Office\x1b[2J\x1b]0;TITLE\x07\x1b[31mRED", "Office\\x1b[2J\\x1b]0;TITLE\\x07\\x1b[31mRED"},
      {"CSI\xc2\x9b" "31m and DEL\x7f", "CSI\\u009b31m and DEL\\x7f"},
      {"two\nlines\tand\rreturn", "two\\nlines\\tand\\rreturn"},
      {"Büro 東京 ☃ ok", "Büro 東京 ☃ ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    dm::State st = m_.GetState();
    st.networks[1].name = c.name;
    st.accounts[0].display_name = c.name;
    st.accounts[0].email = c.name;
    m_.SetState(st);
    auto r = kelmarc("show networks");
    EXPECT_EQ(r.output, "Available Networks: [1]\n- " + c.shown + " (Available Nodes: 1)\n");
    r = kelmarc("show account");
    EXPECT_NE(r.output.find("\nDisplay Name: " + c.shown + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nEmail: " + c.shown + "\n"), std::string::npos) << r.output;

    auto fb = std::make_shared<dm::pb::Feedback>();
    fb->set_id("fb-1");
    fb->set_created_at("2026-12-16T08:00:00Z");
    fb->set_type(3);
    fb->set_content("first line\n\tindented " + c.name);
    auto* file = fb->add_files();
    file->set_id("file-1");
    file->set_name(c.name);
    auto* reply = fb->add_replies();
    reply->set_created_at("2026-12-16T09:00:00Z");
    reply->set_content(c.name);
    reply->set_from_admin(true);
    m_.Script("GetFeedbackById", dm::Answer::Reply(fb));
    // Line end and tab stay in the content, where a field may hold them.
    std::string multi = c.shown;
    for (auto [esc, raw] : {std::pair{"\\n", "\n"}, std::pair{"\\t", "\t"}}) {
      for (size_t at; (at = multi.find(esc)) != std::string::npos;) multi.replace(at, 2, raw);
    }
    r = kelmarc("feedback info --id fb-1");
    EXPECT_EQ(r.output, "ID:        fb-1\n"
                        "CreatedAt: 2026-12-16T08:00:00Z\n"
                        "Type:      Bug Report\n"
                        "Status:    Pending Reply\n"
                        "Content:   first line\n\tindented " + multi + "\n"
                        "Files:     " + c.shown + "(file-1)\n"
                        "\nReplies (1):\n"
                        "  [1] Admin at 2026-12-16T09:00:00Z\n"
                        "      " + multi + "\n");
  }

  // A failure text of the manager's own, through the daemon.
  m_.Script("ClientListNetworks", dm::Answer::Status(grpc::StatusCode::INTERNAL, "broken\x1b[2J\x1b]0;TITLE\x07"));
  auto r = kelmarc("show networks");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("broken\\x1b[2J\\x1b]0;TITLE\\x07"), std::string::npos) << r.output;
}


// Output that cannot be written (a full disk, standard output closed) is a
// failure told on standard error, with a failing command's own text, which
// would otherwise be lost with the rest.
class KelmarcLosesItsOutput : public KelmarcShowsManagerTexts {};

TEST_F(KelmarcLosesItsOutput, FailsOnStandardError) {
  const struct {
    const char* args;
    int status;  // with its output written
  } commands[] = {{"show config", 0}, {"show networks", 0}, {"stats", 0}, {"version", 0}, {"help", 0},
                  {"completion bash", 0}, {"connect -n 'No Such Network'", 1}};
  const struct {
    const char* redirect;
    std::string reason;
  } sinks[] = {{">/dev/full", "no space left on device"}, {">&-", "bad file descriptor"}};
  for (const auto& [args, status] : commands) {
    auto normal = kelmarc(args);
    ASSERT_EQ(normal.status, status) << args << ": " << normal.output;
    ASSERT_FALSE(normal.output.empty()) << args;
    for (const auto& sink : sinks) {
      SCOPED_TRACE(std::string(args) + " " + sink.redirect);
      // What is captured is standard error alone.
      auto r = testlib::Exec(
          {"sh", "-c", std::string("TZ=UTC exec ") + KELMARC_BIN + " " + args + " </dev/null " + sink.redirect});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.output,
                (status == 0 ? "" : normal.output) + "failed to write standard output: " + sink.reason + "\n");
    }
  }
}

}  // namespace
