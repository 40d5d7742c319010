// The package as a user installs it, under the real systemd: a machine of
// the test's own boots systemd as PID 1 (tests/systemd/rig.h), installs the
// .deb with dpkg, runs the development manager with its service nodes as a
// unit beside it and drives the service through systemctl and kelmarc.
// Each case starts from the service running, signed in and not connected,
// and leaves it so.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>

#include "tests/lib/testlib.h"
#include "tests/systemd/rig.h"

namespace {

using namespace std::chrono_literals;
using sysrig::Result;

const std::string kUnit = "kelm-client-cli.service";
const std::string kCaller = "kelmuser";  // an ordinary user of the machine
const std::string kOther = "kelmother";  // another one

// What the daemon may change on the machine and must put back: links,
// addresses, rules, routes, the resolver's file (its text, kind and mode)
// and what else of the resolver lies in /etc.
constexpr char kSnapshot[] =
    "ip -br link; ip -br addr; ip rule; ip -6 rule; ip route show table all; ip -6 route show table all;"
    "stat -c '%F %a %U' /etc/resolv.conf; cat /etc/resolv.conf; ls -A /etc | grep -i resolv";

struct Network {
  const char* label;
  const char* name;  // as kelmarc connect takes it
  const char* host;  // the host behind the node
};
void PrintTo(const Network& n, std::ostream* os) { *os << n.label; }
const Network kWireGuard{"WireGuard", "Office (WireGuard)", "10.77.0.1"};
const Network kSSH{"SSH", "Lab (SSH)", "10.78.0.1"};

// The machine made ready for the cases: the caller's account and folder,
// the development manager with its nodes as a unit, its CA trusted, the
// package installed (not yet enabled). @BIN@ and @SRC@ are the trees.
constexpr char kSetUp[] = R"(set -e
echo "127.0.0.1 manager.test" >>/etc/hosts
useradd --create-home --uid 1500 --user-group --shell /bin/sh kelmuser
useradd --create-home --uid 1501 --user-group --shell /bin/sh kelmother
groupadd --gid 1600 kelmshare && usermod -a -G kelmshare kelmuser
install -d -o kelmuser -g kelmuser /srv/kelmuser
mkdir -p /run/wireguard
cat >/etc/systemd/system/kelm-devmanager.service <<EOF
[Unit]
Description=development manager with its service nodes
[Service]
ExecStart=@BIN@/tools/devmanager/kelm-devmanager --state @SRC@/tests/systemd/state.yaml \
    --listen 127.0.0.1:50051 --tls --host manager.test --ca-out /run/kelm-dm/ca.pem \
    --address-file /run/kelm-dm/address --nodes --create-netns --work-dir /run/kelm-dm/nodes \
    --log /run/kelm-dm/devmanager.log --admin /run/kelm-dm/admin.sock
RuntimeDirectory=kelm-dm
# The nodes' WireGuard sockets are not the daemon's to find.
TemporaryFileSystem=/run/wireguard
Environment=ASAN_OPTIONS=detect_leaks=0
EOF
systemctl start kelm-devmanager.service
for i in $(seq 300); do [ -s /run/kelm-dm/address ] && break; sleep 0.1; done
test -s /run/kelm-dm/address
cat /run/kelm-dm/ca.pem >>/etc/ssl/certs/ca-certificates.crt
# The sanitizer build's daemon under the unit: the leak check at its exit
# traces the process, and ptrace is not among the unit's system calls, so
# every stop would end with status 1. A plain build has no such check.
mkdir -p /etc/systemd/system/kelm-client-cli.service.d
printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' \
    >/etc/systemd/system/kelm-client-cli.service.d/sanitizer.conf
dpkg -i /mnt/rig/current/kelm-client_*.deb
# The nodes' links are new: their IPv6 addresses take their local routes
# once duplicate address detection is over, which the state compared
# against must have seen.
for i in $(seq 100); do ip -6 addr show tentative | grep -q . || break; sleep 0.1; done
)";

std::string SetUpScript() {
  std::string s = kSetUp;
  const std::pair<std::string, std::string> trees[] = {{"@BIN@", KELM_BINARY_DIR}, {"@SRC@", KELM_SOURCE_DIR}};
  for (const auto& [key, value] : trees) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
      s.replace(at, key.size(), value);
  }
  return s;
}

class ServiceUnderSystemd : public ::testing::Test {
 public:
  // Boots the machine and sets it up, once for every case of the program.
  static void Start() {
    sysrig::Options o;
    o.bootProgram = KELM_BOOT_PROGRAM;
    o.outDir = KELM_RIG_OUT;
    o.share = KELM_DEB_DIR;
    // The development manager and the nodes' scripts run from the trees.
    o.binds = {KELM_SOURCE_DIR, KELM_BINARY_DIR};
    std::string err;
    machine_ = sysrig::Machine::Boot(o, &err).release();
    ASSERT_NE(machine_, nullptr) << err;
    std::cerr << "sysrig: systemd booted in " << machine_->bootSeconds() << " s\n";
    const Result r = machine_->Run(SetUpScript(), 300s);
    if (r.status != 0) machine_->KeepLogs("setup");
    ASSERT_EQ(r.status, 0) << r.out;
    stopped_ = new std::string(Snapshot());
    const Result start = SignIn();
    if (start.status != 0) machine_->KeepLogs("setup");
    ASSERT_EQ(start.status, 0) << start.out;
    // A running daemon keeps a rule of its own (its DNS queries bypass the
    // tunnel), connected or not.
    running_ = new std::string(Snapshot());
  }

  static void Finish() {
    delete machine_;
    machine_ = nullptr;
    delete stopped_;
    delete running_;
    stopped_ = running_ = nullptr;
  }

 protected:
  void SetUp() override {
    if (machine_ == nullptr || running_ == nullptr) GTEST_SKIP() << "the machine did not come up";
  }
  void TearDown() override {
    if (HasFailure() && machine_ != nullptr) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string name = std::string(info->test_suite_name()) + "." + info->name();
      for (char& c : name) {
        if (c == '/') c = '_';
      }
      machine_->KeepLogs(name);
    }
  }

  static Result Run(const std::string& script, std::chrono::seconds limit = 120s) {
    return machine_->Run(script, limit);
  }
  // The service enabled and started as the README says, the manager set
  // and the demo account signed in.
  static Result SignIn() {
    return Run(R"(set -e
systemctl enable --now kelm-client-cli.service
kelmarc set config -m manager.test:50051
KELM_CLI_PASSWORD=demo-password kelmarc login username -u demo
)");
  }
  // One command to the development manager's admin socket; its JSON answer.
  static Result Admin(const std::string& command) {
    return Run(std::string(KELM_BINARY_DIR) +
               "/tools/devmanager/kelm-devmanager --admin /run/kelm-dm/admin.sock --send '" + command + "'");
  }
  static std::string Snapshot() { return Run(kSnapshot).out; }
  // One property of the unit, as `systemctl show` gives it.
  static std::string Show(const std::string& property) {
    std::string v = Run("systemctl show -P " + property + " " + kUnit).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  static void ExpectRunningAndReady() {
    EXPECT_EQ(Show("ActiveState") + " " + Show("SubState"), "active running");
    EXPECT_EQ(Show("StatusText"), "KELM Client CLI socket is ready");
  }
  // Connects to `n` and shows that its host answers through the tunnel.
  static void Connect(const Network& n) {
    const Result c = Run(std::string("kelmarc connect -n '") + n.name + "'");
    ASSERT_EQ(c.status, 0) << c.out;
    ASSERT_NE(c.out.find("Connected."), std::string::npos) << c.out;
    const Result p = Run(std::string("ping -c 1 -W 3 ") + n.host);
    ASSERT_EQ(p.status, 0) << p.out;
  }
  // Waits (bounded) until `script` exits 0.
  static bool WaitFor(const std::string& script, int tenths = 400) {
    return Run("for i in $(seq " + std::to_string(tenths) + "); do (" + script +
               ") >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1")
               .status == 0;
  }
  // Back to where every case starts: the shipped unit running, signed in,
  // disconnected. A restart, not a start: a daemon of a changed unit may
  // still run.
  static void Restore() {
    Run("rm -rf /run/systemd/system/kelm-client-cli.service.d && systemctl daemon-reload && "
        "systemctl reset-failed " +
        kUnit + "; systemctl restart " + kUnit + "; kelmarc disconnect");
  }

  static sysrig::Machine* machine_;
  // The machine before the daemon's first start, and with it running,
  // disconnected.
  static std::string* stopped_;
  static std::string* running_;
};

// One machine for the program: its boot and set-up cost more than most
// cases.
class MachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ServiceUnderSystemd::Start(); }
  void TearDown() override { ServiceUnderSystemd::Finish(); }
};
[[maybe_unused]] const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

sysrig::Machine* ServiceUnderSystemd::machine_ = nullptr;
std::string* ServiceUnderSystemd::stopped_ = nullptr;
std::string* ServiceUnderSystemd::running_ = nullptr;

// `systemctl restart` returns once the daemon said READY=1, which it does
// only when its socket serves: the very next call is answered.
TEST_F(ServiceUnderSystemd, StartReturnsOnceTheSocketServes) {
  const Result r = Run("systemctl restart " + kUnit + " && kelmarc show config");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Username: demo"), std::string::npos) << "the stored sign-in is resumed:\n" << r.out;
  ExpectRunningAndReady();
  const Result status = Run("systemctl status --no-pager " + kUnit);
  EXPECT_NE(status.out.find("Status: \"KELM Client CLI socket is ready\""), std::string::npos) << status.out;
  // The daemon's standard error reaches the journal.
  const Result journal = Run("journalctl -b --no-pager -u " + kUnit);
  EXPECT_NE(journal.out.find("KELM Client Daemon started successfully."), std::string::npos) << journal.out;
}

class StopAndCrash : public ServiceUnderSystemd, public ::testing::WithParamInterface<Network> {};

// A stop while connected takes the tunnel down within the stop's time and
// leaves the machine as it was; the daemon ends with status 0.
TEST_P(StopAndCrash, StopWhileConnectedLeavesTheMachineAsBefore) {
  Connect(GetParam());
  if (std::string(GetParam().label) == "WireGuard") {
    EXPECT_NE(Run("cat /etc/resolv.conf").out.find("nameserver 100.64.0.1"), std::string::npos)
        << "the network's DNS is written while connected";
  }
  const Result stop = Run("systemctl stop " + kUnit);
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(Show("Result"), "success");
  EXPECT_EQ(Show("ExecMainStatus"), "0");
  EXPECT_EQ(Show("ActiveState"), "inactive");
  EXPECT_EQ(Snapshot(), *stopped_);
  EXPECT_NE(Run(std::string("ping -c 1 -W 1 ") + GetParam().host).status, 0);
  Restore();
}

// kill -9 while connected: the service manager starts the daemon again
// (RestartSec later) and that start removes what the killed one left.
TEST_P(StopAndCrash, KilledWhileConnectedIsRestartedAndCleansUp) {
  Connect(GetParam());
  const std::string pid = Show("MainPID");
  const std::string restarts = Show("NRestarts");
  ASSERT_EQ(Run("kill -9 " + pid).status, 0);
  ASSERT_TRUE(WaitFor("test \"$(systemctl show -P NRestarts " + kUnit + ")\" != " + restarts +
                      " && test \"$(systemctl show -P StatusText " + kUnit + ")\" = 'KELM Client CLI socket is ready'"))
      << Run("systemctl status --no-pager " + kUnit).out;
  EXPECT_NE(Show("MainPID"), pid);
  ExpectRunningAndReady();
  EXPECT_EQ(Snapshot(), *running_);
  // KillMode=mixed ended the helpers of the killed daemon (wireguard-go):
  // the unit's cgroup holds the new daemon alone.
  EXPECT_EQ(Run("wc -l </sys/fs/cgroup/system.slice/" + kUnit + "/cgroup.procs").out, "1\n");
  // What wireguard-go left (its socket) does not stand in the way.
  Connect(GetParam());
  Restore();
}

INSTANTIATE_TEST_SUITE_P(Tunnels, StopAndCrash, ::testing::Values(kWireGuard, kSSH),
                         [](const auto& info) { return std::string(info.param.label); });

// A second daemon is refused whichever comes first, and says why in the
// journal: one started beside the service, and the service started beside
// one run by hand (the check for another instance then runs under the
// unit's confinement).
TEST_F(ServiceUnderSystemd, SecondInstanceIsRefused) {
  const std::string refusals =
      "journalctl -b --no-pager -t kelmclient | grep -c 'A KELM Client Daemon instance is currently running. "
      "Please stop it first.'";
  const std::string before = Run(refusals).out;
  // Type=oneshot: systemd-run returns when the program has ended.
  const Result beside =
      Run("systemd-run --quiet --unit=kelm-second --property=Type=oneshot "
          "--setenv=ASAN_OPTIONS=detect_leaks=0 /usr/sbin/kelmclient");
  EXPECT_NE(beside.status, 0) << beside.out;
  const std::string once = Run(refusals).out;
  EXPECT_EQ(std::stoi(once), std::stoi(before) + 1) << Run("journalctl -b --no-pager -u kelm-second").out;
  ExpectRunningAndReady();

  ASSERT_EQ(Run("systemctl stop " + kUnit).status, 0);
  // Type=notify: systemd-run returns once that daemon is ready.
  const Result byHand =
      Run("systemd-run --quiet --unit=kelm-by-hand --property=Type=notify "
          "--setenv=ASAN_OPTIONS=detect_leaks=0 /usr/sbin/kelmclient");
  ASSERT_EQ(byHand.status, 0) << byHand.out;
  const Result start = Run("systemctl start " + kUnit);
  EXPECT_NE(start.status, 0) << start.out;
  EXPECT_EQ(Show("Result"), "exit-code");
  EXPECT_GE(std::stoi(Run(refusals).out), std::stoi(once) + 1);
  // Stopped first, so that no restart of the service comes between.
  Run("systemctl stop " + kUnit + "; systemctl stop kelm-by-hand");
  Restore();
  ExpectRunningAndReady();
}

// Removed while connected: the package's prerm stops the daemon, whose
// stop takes the tunnel down; installed again, the enabled service runs
// and the stored sign-in is still there.
TEST_F(ServiceUnderSystemd, RemovedWhileConnectedThenInstalledAgain) {
  Connect(kWireGuard);
  const Result rm = Run("dpkg -r kelm-client");
  ASSERT_EQ(rm.status, 0) << rm.out;
  EXPECT_NE(Run("test -e /usr/sbin/kelmclient").status, 0);
  EXPECT_NE(Run("pgrep -x kelmclient").status, 0);
  EXPECT_EQ(Snapshot(), *stopped_);

  const Result again = Run("dpkg -i /mnt/rig/current/kelm-client_*.deb");
  ASSERT_EQ(again.status, 0) << again.out;
  ExpectRunningAndReady();
  EXPECT_NE(Run("kelmarc show config").out.find("Username: demo"), std::string::npos);
}

// An upgrade restarts a running daemon: the new program runs at once, the
// tunnel goes down as at a stop, the sign-in stays.
TEST_F(ServiceUnderSystemd, UpgradeRestartsTheRunningDaemon) {
  Connect(kWireGuard);
  const std::string pid = Show("MainPID");
  const Result up = Run("dpkg -i /mnt/rig/next/kelm-client_*.deb");
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_NE(Show("MainPID"), pid);
  ExpectRunningAndReady();
  EXPECT_EQ(Snapshot(), *running_);
  EXPECT_NE(Run("kelmarc show config").out.find("Username: demo"), std::string::npos);
  // A downgrade is an installation as any other: back to the tree's version.
  const Result down = Run("dpkg -i /mnt/rig/current/kelm-client_*.deb");
  ASSERT_EQ(down.status, 0) << down.out;
  ExpectRunningAndReady();
}

// The rig sees a broken unit: each flow passes under the shipped unit and
// fails once a drop-in takes away what it needs (the options the unit
// leaves out, and the capability a tunnel needs).
struct BrokenUnit {
  const char* label;
  const char* dropIn;  // the [Service] lines
  const char* caller;  // the flow's user; nullptr: root
  const char* dir;     // the caller's working folder
  const char* flow;    // exits 0 when the flow works
};
void PrintTo(const BrokenUnit& b, std::ostream* os) { *os << b.label; }

constexpr char kConnectFlow[] =
    "kelmarc connect -n 'Office (WireGuard)' | grep -qx Connected.; s=$?; kelmarc disconnect >/dev/null; exit $s";
constexpr char kUploadFlow[] =
    "rm -rf kf && mkdir kf && echo x >kf/n.txt && kelmarc file upload -f kf/n.txt | grep -q 'File id:'";
constexpr char kDownloadFlow[] =
    "rm -rf kf && mkdir kf && echo x >kf/n.txt && id=$(kelmarc file upload -f kf/n.txt | sed -n 's/.*File id: //p') "
    "&& kelmarc file download --file-id \"$id\" -o kf/dl | grep -q 'Downloaded to:'";
constexpr char kServingFlow[] = "systemctl --quiet is-active kelm-client-cli.service && kelmarc show config";
// Root's upload of another user's file, in that user's 0700 folder.
constexpr char kOthersFileFlow[] =
    "d=/home/kelmuser/kelm-private && rm -rf $d && install -d -m 0700 -o kelmuser -g kelmuser $d && echo x >$d/n.txt "
    "&& chown kelmuser: $d/n.txt && chmod 0600 $d/n.txt && kelmarc file upload -f $d/n.txt | grep -q 'File id:'";

class BrokenUnits : public ServiceUnderSystemd, public ::testing::WithParamInterface<BrokenUnit> {};

TEST_P(BrokenUnits, FlowFailsUnderTheBrokenUnit) {
  const BrokenUnit& b = GetParam();
  auto flow = [&] {
    return b.caller == nullptr ? Run(std::string("cd ") + b.dir + " && " + b.flow)
                               : machine_->RunAs(b.caller, b.dir, b.flow);
  };
  const Result good = flow();
  ASSERT_EQ(good.status, 0) << "under the shipped unit:\n" << good.out;
  Run(std::string("mkdir -p /run/systemd/system/kelm-client-cli.service.d && printf '[Service]\\n") + b.dropIn +
      "\\n' >/run/systemd/system/kelm-client-cli.service.d/broken.conf && systemctl daemon-reload && "
      "systemctl restart " +
      kUnit);
  const Result broken = flow();
  EXPECT_NE(broken.status, 0) << "under the broken unit:\n" << broken.out;
  Restore();
  ExpectRunningAndReady();
  EXPECT_EQ(Snapshot(), *running_);
}

INSTANTIATE_TEST_SUITE_P(
    Units, BrokenUnits,
    ::testing::Values(BrokenUnit{"WithoutNetAdmin",
                                 "CapabilityBoundingSet=\\nCapabilityBoundingSet=CAP_SETUID CAP_SETGID", nullptr, "/",
                                 kConnectFlow},
                      BrokenUnit{"PrivateTmp", "PrivateTmp=yes", "kelmuser", "/tmp", kUploadFlow},
                      BrokenUnit{"ProtectHome", "ProtectHome=read-only", "kelmuser", "/home/kelmuser", kDownloadFlow},
                      BrokenUnit{"ProtectSystemFull", "ProtectSystem=full", nullptr, "/", kServingFlow},
                      BrokenUnit{"ProtectSystem", "ProtectSystem=yes", nullptr, "/usr/local/share", kDownloadFlow},
                      BrokenUnit{"WithoutDacOverride",
                                 "CapabilityBoundingSet=\\nCapabilityBoundingSet=CAP_NET_ADMIN CAP_SETUID CAP_SETGID",
                                 nullptr, "/", kOthersFileFlow}),
    [](const auto& info) { return std::string(info.param.label); });

// What the unit confines, as the service manager judges it: at most 3.0
// ("OK"), from the unit file and from the running unit.
TEST_F(ServiceUnderSystemd, ExposureScoreIsLow) {
  for (const std::string& cmd : {"systemd-analyze security --no-pager --offline=yes /usr/lib/systemd/system/" + kUnit,
                                 "systemd-analyze security --no-pager " + kUnit}) {
    const Result r = Run(cmd);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Overall exposure level for [^:]+: ([0-9.]+)"))) << r.out;
    std::cerr << cmd << ": " << m[1] << "\n";
    EXPECT_LE(std::stod(m[1]), 3.0) << r.out;
  }
}

// A caller's files where the caller may write: the confinement leaves them
// to the caller's rights. Upload, download (the file is the caller's),
// and a feedback with an attachment and the daemon's log.
class CallerFiles : public ServiceUnderSystemd, public ::testing::WithParamInterface<const char*> {};

TEST_P(CallerFiles, UploadDownloadAndFeedback) {
  const std::string dir = std::string(GetParam()) == "home" ? "/home/" + kCaller : std::string(GetParam());
  const std::string work = dir + "/kelm-files";
  ASSERT_EQ(
      machine_->RunAs(kCaller, dir, "rm -rf kelm-files && mkdir kelm-files && echo notes >kelm-files/n.txt").status, 0);
  const Result up = machine_->RunAs(kCaller, work, "kelmarc file upload -f n.txt");
  ASSERT_EQ(up.status, 0) << up.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(up.out, m, std::regex("File id: (\\S+)"))) << up.out;
  const Result down = machine_->RunAs(
      kCaller, work,
      "mkdir dl && kelmarc file download --file-id " + m[1].str() + " -o dl && cat dl/n.txt && stat -c %U dl/n.txt");
  EXPECT_EQ(down.status, 0) << down.out;
  EXPECT_NE(down.out.find("Downloaded to: " + work + "/dl/n.txt\nnotes\n" + kCaller + "\n"), std::string::npos)
      << down.out;
  const Result fb =
      machine_->RunAs(kCaller, work,
                      "kelmarc feedback submit --type bug --content hello --attach n.txt --with-log --log-start "
                      "$(date -u -d -1hour +%Y-%m-%dT%H:%M:%SZ) --log-end $(date -u -d +1hour +%Y-%m-%dT%H:%M:%SZ)");
  EXPECT_EQ(fb.status, 0) << fb.out;
  EXPECT_NE(fb.out.find("uploading zezed_runtime.log"), std::string::npos) << fb.out;
  EXPECT_NE(fb.out.find("Done."), std::string::npos) << fb.out;
}

INSTANTIATE_TEST_SUITE_P(Folders, CallerFiles,
                         ::testing::Values("/tmp", "/var/tmp", "/dev/shm", "/srv/kelmuser", "home"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == '/') c = '_';
                           }
                           return n;
                         });

// Files of other users, through the daemon: root may use them as root may
// (its rights override their modes), a member of a group as the group
// may, anyone else is refused as the kernel refuses them. kelmuser's 0600
// file in its 0700 folder, root's 0600 file in /etc, a 0640 file of the
// group kelmshare, and /etc and /usr/local as download folders.
struct FileRight {
  const char* label;
  const char* caller;  // nullptr: root
  const char* script;  // run in /; @ID@ is the id of an uploaded file
  bool allowed;
};
void PrintTo(const FileRight& f, std::ostream* os) { *os << f.label; }

class OthersFiles : public ServiceUnderSystemd, public ::testing::WithParamInterface<FileRight> {
 protected:
  void SetUp() override {
    ServiceUnderSystemd::SetUp();
    if (IsSkipped()) return;
    const Result r = Run(R"(set -e
p=/home/kelmuser/private
rm -rf $p /usr/local/share/kelm-dl /etc/kelm-root.txt
install -d -m 0700 -o kelmuser -g kelmuser $p $p/dl
echo private >$p/note.txt && chown kelmuser: $p/note.txt && chmod 0600 $p/note.txt
echo root >/etc/kelm-root.txt && chmod 0600 /etc/kelm-root.txt
echo shared >/tmp/shared.txt && chmod 0644 /tmp/shared.txt
rm -rf /srv/kelmshare && install -d -m 0750 -g kelmshare /srv/kelmshare
echo group >/srv/kelmshare/g.txt && chgrp kelmshare /srv/kelmshare/g.txt && chmod 0640 /srv/kelmshare/g.txt
kelmarc file upload -f /tmp/shared.txt)");
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("File id: (\\S+)"))) << r.out;
    id_ = m[1].str();
  }
  void TearDown() override {
    Run("rm -rf /home/kelmuser/private /usr/local/share/kelm-dl /etc/kelm-root.txt /etc/shared.txt /tmp/shared.txt "
        "/srv/kelmshare");
    ServiceUnderSystemd::TearDown();
  }
  std::string id_;
};

TEST_P(OthersFiles, AsTheCallersRightsAllow) {
  const FileRight& f = GetParam();
  std::string script = f.script;
  for (size_t at = script.find("@ID@"); at != std::string::npos; at = script.find("@ID@", at + id_.size()))
    script.replace(at, 4, id_);
  const Result r = f.caller == nullptr ? Run("cd / && " + script) : machine_->RunAs(f.caller, "/", script);
  if (f.allowed) {
    EXPECT_EQ(r.status, 0) << r.out;
  } else {
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("permission denied"), std::string::npos) << r.out;
    // Nothing was made where the caller was refused.
    EXPECT_EQ(Run("ls -A /home/kelmuser/private/dl; ls /etc/shared.txt 2>/dev/null").out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, OthersFiles,
    ::testing::Values(
        FileRight{"RootUploads", nullptr, "kelmarc file upload -f /home/kelmuser/private/note.txt | grep 'File id:'",
                  true},
        // A download into the folder one is in, as `sudo kelmarc file
        // download` in someone's home.
        FileRight{"RootDownloadsHere", nullptr,
                  "cd /home/kelmuser/private/dl && kelmarc file download --file-id @ID@ | grep -x 'Downloaded to: "
                  "/home/kelmuser/private/dl/shared.txt' && cat shared.txt | grep -x shared",
                  true},
        FileRight{"RootDownloadsInto", nullptr,
                  "kelmarc file download --file-id @ID@ -o /home/kelmuser/private/dl && "
                  "grep -x shared /home/kelmuser/private/dl/shared.txt",
                  true},
        FileRight{
            "RootDownloadsIntoUsrLocal", nullptr,
            "mkdir /usr/local/share/kelm-dl && kelmarc file download --file-id @ID@ -o /usr/local/share/kelm-dl && "
            "grep -x shared /usr/local/share/kelm-dl/shared.txt",
            true},
        FileRight{"RootAttaches", nullptr,
                  "kelmarc feedback submit --type bug --content hello --attach /home/kelmuser/private/note.txt | "
                  "grep -x Done.",
                  true},
        // A group the caller is a member of grants what it grants.
        FileRight{"MemberUploadsGroupFile", "kelmuser", "kelmarc file upload -f /srv/kelmshare/g.txt | grep 'File id:'",
                  true},
        FileRight{"OtherUploadsGroupFile", "kelmother", "kelmarc file upload -f /srv/kelmshare/g.txt", false},
        FileRight{"OtherUploads", "kelmother", "kelmarc file upload -f /home/kelmuser/private/note.txt", false},
        FileRight{"OtherDownloadsInto", "kelmother",
                  "kelmarc file download --file-id @ID@ -o /home/kelmuser/private/dl", false},
        FileRight{"OtherAttaches", "kelmother",
                  "kelmarc feedback submit --type bug --content hello --attach /home/kelmuser/private/note.txt", false},
        FileRight{"OtherUploadsFromEtc", "kelmother", "kelmarc file upload -f /etc/kelm-root.txt", false},
        FileRight{"OtherDownloadsIntoEtc", "kelmother", "kelmarc file download --file-id @ID@ -o /etc", false}),
    [](const auto& info) { return std::string(info.param.label); });

// A file system mounted after the daemon's start (a stick under /media) is
// the callers' as any other: root uploads from it and downloads into it.
TEST_F(ServiceUnderSystemd, FileSystemMountedAfterStart) {
  const Result r = Run(R"(set -e
mkdir -p /media/stick
mount -t tmpfs -o mode=0755,size=1m stick /media/stick
echo stick >/media/stick/s.txt
id=$(kelmarc file upload -f /media/stick/s.txt | sed -n 's/.*File id: //p')
test -n "$id"
mkdir /media/stick/dl
kelmarc file download --file-id "$id" -o /media/stick/dl
cat /media/stick/dl/s.txt)");
  Run("umount /media/stick");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Downloaded to: /media/stick/dl/s.txt\nstick\n"), std::string::npos) << r.out;
}

// /etc/resolv.conf the daemon may not write as it is (mode 0444, which
// root overrides; a read-only bind mount, as in containers): a connect and
// a disconnect leave nothing of the daemon's beside it, and once the
// administrator has made it writable and edited it, another cycle puts the
// edit back.
struct ResolverLock {
  const char* label;
  const char* lock;
  const char* unlock;
};
void PrintTo(const ResolverLock& l, std::ostream* os) { *os << l.label; }

class LockedResolver : public ServiceUnderSystemd, public ::testing::WithParamInterface<ResolverLock> {};

TEST_P(LockedResolver, ConnectAndDisconnectLeaveTheAdministratorsFile) {
  const std::string resolverFiles = "ls -A /etc | grep -i resolv; stat -c '%a %F' /etc/resolv.conf";
  const std::string original = Run("cat /etc/resolv.conf").out;
  ASSERT_EQ(Run("cp -p /etc/resolv.conf /run/kelm-resolv.orig").status, 0);
  ASSERT_EQ(Run(GetParam().lock).status, 0);
  // Started anew, so that the daemon's mounts hold the lock whatever the
  // propagation.
  ASSERT_EQ(Run("systemctl restart " + kUnit).status, 0);
  const std::string locked = Run(resolverFiles).out;
  const Result c = Run("kelmarc connect -n 'Office (WireGuard)'");
  const Result d = Run("kelmarc disconnect");
  EXPECT_EQ(Run(resolverFiles).out, locked) << c.out << d.out;
  EXPECT_EQ(Run("cat /etc/resolv.conf").out, original);

  ASSERT_EQ(Run(std::string(GetParam().unlock) + " && echo 'nameserver 192.0.2.77' >/etc/resolv.conf").status, 0);
  const std::string edited = Run(resolverFiles).out;
  Connect(kWireGuard);
  EXPECT_NE(Run("cat /etc/resolv.conf").out.find("nameserver 100.64.0.1"), std::string::npos);
  EXPECT_EQ(Run("kelmarc disconnect").status, 0);
  EXPECT_EQ(Run("cat /etc/resolv.conf").out, "nameserver 192.0.2.77\n");
  EXPECT_EQ(Run(resolverFiles).out, edited);

  Run(std::string(GetParam().unlock) +
      "; cat /run/kelm-resolv.orig >/etc/resolv.conf && chmod --reference=/run/kelm-resolv.orig /etc/resolv.conf; "
      "rm -f /run/kelm-resolv.orig /etc/resolv.conf.vpn_backup /etc/resolv.conf.vpn_state");
  Restore();
  EXPECT_EQ(Snapshot(), *running_);
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedResolver,
                         ::testing::Values(ResolverLock{"Mode0444", "chmod 0444 /etc/resolv.conf",
                                                        "chmod 0644 /etc/resolv.conf"},
                                           ResolverLock{"ReadOnlyBind",
                                                        "mount --bind /etc/resolv.conf /etc/resolv.conf && "
                                                        "mount -o remount,bind,ro /etc/resolv.conf",
                                                        "umount /etc/resolv.conf"}),
                         [](const auto& info) { return std::string(info.param.label); });

// With no DMI product UUID and no machine id the device id is the boot id,
// as unconfined: the manager is told it as the serial number when the
// stored session is resumed.
TEST_F(ServiceUnderSystemd, DeviceIdFallsBackToTheBootId) {
  ASSERT_EQ(
      Run(": >/run/kelm-empty && "
          "mkdir -p /run/systemd/system/kelm-client-cli.service.d && printf '[Service]\\n"
          "InaccessiblePaths=-/sys/class/dmi/id/product_uuid\\nBindReadOnlyPaths=/run/kelm-empty:/etc/machine-id\\n' "
          ">/run/systemd/system/kelm-client-cli.service.d/ids.conf && systemctl daemon-reload")
          .status,
      0);
  ASSERT_EQ(Admin("clear-requests").status, 0);
  ASSERT_EQ(Run("systemctl restart " + kUnit).status, 0);
  std::string boot = Run("tr -d -- '-\\n' </proc/sys/kernel/random/boot_id").out;
  ASSERT_EQ(boot.size(), 32u) << boot;
  const Result sent = Admin("requests DeviceUpdateInfo");
  EXPECT_NE(sent.out.find("\"serial_number\":\"" + boot + "\""), std::string::npos) << sent.out;
  Run("rm -f /run/kelm-empty");
  Restore();
  ExpectRunningAndReady();
}

// A restart while the manager is unreachable starts without a manager and
// signed out, the tokens kept; setting the same manager again resumes the
// sign-in.
TEST_F(ServiceUnderSystemd, RestartDuringAManagerOutage) {
  ASSERT_EQ(Admin("stop-serving").status, 0);
  const Result restart = Run("systemctl restart " + kUnit + " && kelmarc show config");
  Admin("start-serving");
  EXPECT_EQ(restart.status, 0) << restart.out;
  EXPECT_NE(restart.out.find("Manager Address: <NOT SET>"), std::string::npos) << restart.out;
  EXPECT_NE(restart.out.find("Username: <Logged Out>"), std::string::npos) << restart.out;
  const Result back = Run("kelmarc set config -m manager.test:50051 && kelmarc show config");
  EXPECT_EQ(back.status, 0) << back.out;
  EXPECT_NE(back.out.find("Username: demo"), std::string::npos) << back.out;
}

// Purged while signed in: nothing of the package, its daemon or the
// sign-in stays; installed again the service is neither enabled nor
// running, and starts signed out.
TEST_F(ServiceUnderSystemd, PurgedWhileSignedInThenInstalledAgain) {
  // Enable links recorded by deb-systemd-helper too, as debhelper's
  // scripts make them.
  const Result dsh = Run("DPKG_MAINTSCRIPT_PACKAGE=kelm-client deb-systemd-helper enable " + kUnit);
  ASSERT_EQ(dsh.status, 0) << dsh.out;
  ASSERT_EQ(Run("test -s /etc/kelm/client/client.conf && test -S /run/kelmarc.sock && test -d /var/log/kelm").status,
            0);
  const Result purge = Run("dpkg --purge kelm-client");
  ASSERT_EQ(purge.status, 0) << purge.out;
  EXPECT_EQ(Run("ls -d /etc/kelm /var/log/kelm /run/kelmarc.sock 2>/dev/null; "
                "find /etc/systemd /var/lib/systemd -name '" +
                kUnit + "*' -not -path '*/kelm-client-cli.service.d*'")
                .out,
            "");
  EXPECT_EQ(Snapshot(), *stopped_);

  const Result again = Run("dpkg -i /mnt/rig/current/kelm-client_*.deb");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Run("systemctl is-enabled " + kUnit).out, "disabled\n");
  EXPECT_EQ(Show("ActiveState"), "inactive");
  ASSERT_EQ(Run("systemctl start " + kUnit).status, 0);
  const Result config = Run("kelmarc show config");
  EXPECT_NE(config.out.find("Manager Address: <NOT SET>"), std::string::npos) << config.out;
  EXPECT_NE(config.out.find("Username: <Logged Out>"), std::string::npos) << config.out;
  EXPECT_NE(Run("grep -E 'manager.test|_token' /etc/kelm/client/client.conf").status, 0)
      << Run("cat /etc/kelm/client/client.conf").out;

  const Result back = SignIn();
  ASSERT_EQ(back.status, 0) << back.out;
  ExpectRunningAndReady();
}

}  // namespace
