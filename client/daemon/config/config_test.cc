// The configuration module against the real /etc/kelm/client, inside the
// sandbox (a private tmpfs there).
#include "client/daemon/config/config.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/config/loader.h"
#include "tests/lib/testlib.h"

namespace client::daemon::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the module's load, repair and save code against real files, mounts and kernel routes, which
// needs root. A test sets up the folder, calls GetLinuxClientConfig as a daemon start would, then
// compares the returned model, the getters and the file on disk. A second call in the same test
// stands for a restart. The file is read back by separate helpers, because another start would
// clear the very crash records some tests look for. The module's state belongs to the process, so
// changes made through the writers stay in force until the next load.
const std::string kDir = "/etc/kelm/client";
const std::string kFile = kDir + "/client.conf";

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next call reads it. The folder must exist already.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The inode number is kept along with mode and owner because it tells a replaced file from one
// that was left alone, even when the text is the same.
struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
};
// Looks at the path itself and not at what a link points to. Since the function returns a value it
// can only use EXPECT, so after a failure the caller goes on with zeros.
Stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a regular file's 0100600 compares equal to 0600. Setuid,
  // setgid and sticky bits stay in and would fail the comparison.
  return {st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino};
}

// The file's tree as the loader reads it back.
corelib::config::Value FileTree() {
  auto tree = corelib::config::Unmarshal(corelib::config::FileTypeYAML, testlib::ReadFile(kFile));
  EXPECT_TRUE(tree.has_value());
  return tree.has_value() ? *tree : corelib::config::Value();
}
// Goes down one map level per key. The result points into tree, so callers that dereference it
// keep the tree in a local variable.
const corelib::config::Value* At(const corelib::config::Value& tree, std::vector<std::string> keys) {
  const corelib::config::Value* v = &tree;
  for (const auto& k : keys) {
    // A missing key leaves v null, and this check catches it on the next round. With no keep_alive
    // in the file, {"grpc", "keep_alive", "timeout"} ends here in the third round. A scalar or
    // list in the middle of the path ends the walk the same way.
    if (v == nullptr || !v->IsMap()) return nullptr;
    v = v->AsMap().Find(k);
  }
  return v;
}

// The model as a fresh load reads the file, without the start's repairs.
LinuxClientConfig FromFile() {
  // The search list holds only kDir, so ./config cannot supply the file. Crash records come back
  // as stored, which GetLinuxClientConfig would have emptied.
  auto loader = corelib::config::Loader<LinuxClientConfig>::Init("client.conf", corelib::config::FileTypeYAML, {kDir});
  EXPECT_TRUE(loader.has_value());
  return loader.has_value() ? (*loader)->Get() : LinuxClientConfig{};
}

// Only the disk is reset between tests. The model loaded by an earlier test in the same process
// stays in force until the next load, so a test loads before it relies on a getter.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kDir);
    // ./config/ is the second search folder: keep it empty.
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
  }
  // Folder and file get whatever modes the umask gives; the load is expected to tighten them.
  void WriteConfig(const std::string& text) {
    fs::create_directories(kDir);
    WriteText(kFile, text);
  }
  testlib::TempDir work_;
};

TEST_F(ConfigTest, FirstStartCreatesProtectedFileWithDefaults) {
  auto conf = GetLinuxClientConfig();
  ASSERT_TRUE(conf.has_value()) << conf.error().Message();

  Stat dir = LStat(kDir), file = LStat(kFile);
  EXPECT_EQ(dir.mode, 0700u);
  EXPECT_EQ(file.mode, 0600u);
  EXPECT_EQ(file.uid, 0u);
  EXPECT_EQ(file.gid, 0u);

  EXPECT_EQ(conf->Grpc.Timeout, 20);
  EXPECT_EQ(conf->Grpc.KeepAlive.Time, 10);
  EXPECT_EQ(conf->Grpc.KeepAlive.Timeout, 15);
  EXPECT_TRUE(conf->Grpc.KeepAlive.PermitWithoutStream);
  EXPECT_EQ(conf->Monitor.PeerCheckInterval, 60);
  EXPECT_EQ(conf->Monitor.ReconnectInterval, 10);
  EXPECT_EQ(conf->Log.File, "/var/log/kelm/clientnode.log");
  EXPECT_EQ(conf->Log.Level, "info");
  EXPECT_TRUE(conf->History.empty());

  // Rewritten from the tree: same values, no comments.
  const std::string text = testlib::ReadFile(kFile);
  EXPECT_THAT(text, Not(HasSubstr("#")));
  auto tree = FileTree();
  // The pointer is checked before the next line dereferences it, so a missing key fails the test
  // instead of crashing it.
  ASSERT_NE(At(tree, {"grpc", "keep_alive", "timeout"}), nullptr);
  EXPECT_EQ(*At(tree, {"grpc", "keep_alive", "timeout"}), corelib::config::Value(int64_t{15}));
  EXPECT_EQ(*At(tree, {"monitor", "peer_check_interval"}), corelib::config::Value(int64_t{60}));
  EXPECT_EQ(*At(tree, {"log", "level"}), corelib::config::Value("info"));

  EXPECT_EQ(GetGrpcTimeout(), std::chrono::seconds(20));
  EXPECT_EQ(GetPeerCheckInterval(), std::chrono::seconds(60));
}

// Covers three cases at once: values given but not positive (-3, 0, -1) take the default, absent
// keys take the default, and the valid peer_check_interval of 7 is kept. Model, getters and file
// must agree on the outcome.
TEST_F(ConfigTest, DefaultsFillMissingAndNonPositiveValuesAndAreWrittenBack) {
  WriteConfig(R"(
grpc:
  timeout: -3
  keep_alive:
    time: 0
monitor:
  reconnect_interval: -1
  peer_check_interval: 7
extra:
  kept: [1, 2]
)");
  auto conf = GetLinuxClientConfig();
  ASSERT_TRUE(conf.has_value()) << conf.error().Message();
  EXPECT_EQ(conf->Grpc.Timeout, 20);
  EXPECT_EQ(conf->Grpc.KeepAlive.Time, 10);
  EXPECT_EQ(conf->Grpc.KeepAlive.Timeout, 15);
  EXPECT_TRUE(conf->Grpc.KeepAlive.PermitWithoutStream);
  EXPECT_EQ(conf->Monitor.ReconnectInterval, 10);
  EXPECT_EQ(conf->Monitor.PeerCheckInterval, 7);
  EXPECT_EQ(GetReconnectInterval(), std::chrono::seconds(10));
  EXPECT_EQ(GetPeerCheckInterval(), std::chrono::seconds(7));

  auto tree = FileTree();
  EXPECT_EQ(*At(tree, {"grpc", "timeout"}), corelib::config::Value(int64_t{20}));
  EXPECT_EQ(*At(tree, {"grpc", "keep_alive", "time"}), corelib::config::Value(int64_t{10}));
  EXPECT_EQ(*At(tree, {"grpc", "keep_alive", "permit_without_stream"}), corelib::config::Value(true));
  EXPECT_EQ(*At(tree, {"monitor", "reconnect_interval"}), corelib::config::Value(int64_t{10}));
  EXPECT_EQ(*At(tree, {"log", "file"}), corelib::config::Value("/var/log/kelm/clientnode.log"));
  // A key the model does not know survives the rewrite.
  ASSERT_NE(At(tree, {"extra", "kept"}), nullptr);
  EXPECT_THAT(testlib::ReadFile(kFile), HasSubstr("kept"));
}

// The default here is true, so an absent key and a written false must be told apart. Filling in
// the default whenever the field is false would turn the user's choice around.
TEST_F(ConfigTest, ExplicitFalsePermitStays) {
  WriteConfig("grpc:\n  keep_alive:\n    permit_without_stream: false\n");
  auto conf = GetLinuxClientConfig();
  ASSERT_TRUE(conf.has_value()) << conf.error().Message();
  EXPECT_FALSE(conf->Grpc.KeepAlive.PermitWithoutStream);
  EXPECT_FALSE(GetGrpcKeepAlivePermitWithoutStream());
  const auto tree = FileTree();
  EXPECT_EQ(*At(tree, {"grpc", "keep_alive", "permit_without_stream"}), corelib::config::Value(false));
}

// A file that cannot be parsed makes the start fail; it is not taken for an empty one and filled
// with defaults.
TEST_F(ConfigTest, InvalidYamlFailsTheLoad) {
  WriteConfig("grpc: [unclosed\n");
  EXPECT_FALSE(GetLinuxClientConfig().has_value());
}

// Builds one list item, to be placed under a "history:" line. The address is quoted because a
// plain YAML value starting with a bracket, as in [fd00::4]:8443, would be read as a list. The tag
// makes the other values differ, so a test can see that they stay with their address.
std::string HistoryEntry(const std::string& addr, const std::string& tag) {
  return "  - kelm_manager: \"" + addr + "\"\n    network: net-" + tag + "\n    access_token: at-" + tag + "\n";
}

TEST_F(ConfigTest, HistoryKeepsFiveValidEntriesInOrder) {
  // Seven entries, the second invalid: 1, 3, 4, 5 and 6 stay. The sixth has
  // no port and is completed with the default one.
  WriteConfig("history:\n" + HistoryEntry("m1.example.com:7926", "1") + HistoryEntry("bad host:1", "2") +
              HistoryEntry("10.0.0.3:443", "3") + HistoryEntry("[fd00::4]:8443", "4") +
              HistoryEntry("m5.example.com:1", "5") + HistoryEntry("m6.example.com", "6") +
              HistoryEntry("m7.example.com:7926", "7"));
  auto conf = GetLinuxClientConfig();
  ASSERT_TRUE(conf.has_value()) << conf.error().Message();
  std::vector<std::string> addrs, nets;
  for (const auto& h : GetManagerHistory()) {
    addrs.push_back(h.KELMManager);
    nets.push_back(h.Network);
  }
  // The invalid entry must not use up a place: cutting to five first would keep entries 1 to 5 and
  // leave only four once the second is dropped.
  EXPECT_THAT(addrs, ElementsAre("m1.example.com:7926", "10.0.0.3:443", "[fd00::4]:8443",
                                 "m5.example.com:1", "m6.example.com:7926"));
  EXPECT_THAT(nets, ElementsAre("net-1", "net-3", "net-4", "net-5", "net-6"));
  EXPECT_EQ(GetManagerHistory()[0].AccessToken, "at-1");

  // The file holds the trimmed list, with the records' own keys.
  const auto tree = FileTree();
  const corelib::config::Value* h = At(tree, {"history"});
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->IsList());
  ASSERT_EQ(h->AsList().size(), 5u);
  // The completed port is written back too, so the file and the history in memory name this
  // manager by the same string.
  EXPECT_EQ(*At(h->AsList()[4], {"kelm_manager"}), corelib::config::Value("m6.example.com:7926"));
  EXPECT_EQ(*At(h->AsList()[4], {"access_token"}), corelib::config::Value("at-6"));
}

TEST_F(ConfigTest, PermissionRepair) {
  fs::create_directories(kDir);
  WriteText(kFile, "grpc:\n  timeout: 5\n");
  // Mode and owner are both spoiled, on the folder and on the file, so each of the four repairs
  // has something to do. The id 65534 is an unprivileged one.
  ASSERT_EQ(chmod(kDir.c_str(), 0777), 0);
  ASSERT_EQ(chown(kDir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(kFile.c_str(), 0666), 0);
  ASSERT_EQ(chown(kFile.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(GetLinuxClientConfig().has_value());
  Stat dir = LStat(kDir), file = LStat(kFile);
  EXPECT_EQ(dir.mode, 0700u);
  EXPECT_EQ(dir.uid, 0u);
  EXPECT_EQ(file.mode, 0600u);
  EXPECT_EQ(file.uid, 0u);
  EXPECT_EQ(file.gid, 0u);
}

// A link or a non-folder where the folder or the file should be is refused,
// and nothing is written through a link.
TEST_F(ConfigTest, LinksAreRefused) {
  testlib::TempDir elsewhere;
  const std::string target = elsewhere / "target.conf";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"file is a link", [&] {
         WriteText(target, "grpc:\n  timeout: 5\n");
         fs::create_directories(kDir);
         fs::create_symlink(target, kFile);
       }},
      {"file is a dangling link", [&] {
         // The file written by the previous case is removed, so the link leads nowhere. Creating
         // the missing configuration through it would make a new file outside the folder.
         fs::remove(target);
         fs::create_directories(kDir);
         fs::create_symlink(target, kFile);
       }},
      {"folder is a link", [&] {
         WriteText(elsewhere / "client.conf", "grpc:\n  timeout: 5\n");
         fs::create_directories("/etc/kelm");
         fs::create_symlink(elsewhere.path(), kDir);
       }},
      {"second folder is a link", [&] {
         WriteText(elsewhere / "client.conf", "grpc:\n  timeout: 5\n");
         // The first folder and its file are in order here, so the link in the second search place
         // alone must be enough to refuse the load.
         fs::create_directories(kDir);
         WriteText(kFile, "grpc:\n  timeout: 5\n");
         fs::create_directory_symlink(elsewhere.path(), work_ / "config");
       }},
      {"folder is a file", [&] {
         // Only the parent is created, because the last part of the path has to be a plain file.
         fs::create_directories("/etc/kelm");
         WriteText(kDir, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself without following it, so the files in elsewhere outlive the
    // clean-up.
    fs::remove_all(kDir);
    c.arrange();
    const std::vector<std::string> outside = {target, elsewhere / "client.conf"};
    std::vector<std::string> before;
    // Taken after arrange and before the load, so a difference found later can only come from the
    // load.
    for (const auto& p : outside) before.push_back(testlib::ReadFile(p));
    auto r = GetLinuxClientConfig();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "permission denied");
    for (size_t i = 0; i < outside.size(); ++i) {
      EXPECT_EQ(testlib::ReadFile(outside[i]), before[i]) << outside[i];
      if (fs::exists(outside[i])) {
        // Equal text does not show that a mode repair stayed away from the link's target.
        // WriteText leaves the file with a umask mode such as 0644, so 0600 would mean the repair
        // went through the link.
        EXPECT_NE(LStat(outside[i]).mode, 0600u) << outside[i];
      }
    }
    fs::remove_all(kDir);
    // Removes the link and not the folder behind it, and does nothing in the cases that made no
    // link.
    fs::remove(work_ / "config");
  }
}

class LoadedConfigTest : public ConfigTest {
 protected:
  // Each entry is tagged with the first letter of its address: a.example.com:1 gets net-a and
  // at-a. The load also saves the file, so it is settled before the test takes an inode or a copy
  // of the text.
  void Load(const std::vector<std::string>& managers) {
    std::string text = "history:\n";
    for (const auto& m : managers) text += HistoryEntry(m, m.substr(0, 1));
    WriteConfig(text);
    auto r = GetLinuxClientConfig();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static std::vector<std::string> Managers() {
    std::vector<std::string> out;
    for (const auto& h : GetManagerHistory()) out.push_back(h.KELMManager);
    return out;
  }
  // Shows a save even when the text does not change, as when a device that is not stored is
  // deleted.
  static ino_t Inode() { return LStat(kFile).ino; }
};

TEST_F(LoadedConfigTest, UpdateManagerHistoryOrder) {
  Load({"a.example.com:1", "b.example.com:1", "c.example.com:1", "d.example.com:1"});
  // The fourth entry trades places with the first, so a, b, c, d becomes d, b, c, a. Moving it to
  // the front and shifting the rest would give d, a, b, c.
  ASSERT_TRUE(UpdateManagerHistory("d.example.com:1", "net", "node", "at", "rt").has_value());
  EXPECT_THAT(Managers(), ElementsAre("d.example.com:1", "b.example.com:1", "c.example.com:1", "a.example.com:1"));
  const History first = GetManagerHistory()[0];
  EXPECT_EQ(first, (History{"d.example.com:1", "net", "node", "at", "rt"}));

  // Updating the first entry replaces it in place.
  ASSERT_TRUE(UpdateManagerHistory("d.example.com:1", "", "", "", "").has_value());
  EXPECT_THAT(Managers(), ElementsAre("d.example.com:1", "b.example.com:1", "c.example.com:1", "a.example.com:1"));
  // Empty arguments overwrite what was stored; they do not mean "leave as it is". This is how a
  // sign-out clears the tokens.
  EXPECT_EQ(GetManagerHistory()[0].AccessToken, "");

  // A new address goes in front: e, d, b, c, a fills the five places. Adding f makes six, and the
  // last one, a, is cut.
  ASSERT_TRUE(UpdateManagerHistory("e.example.com:1", "", "", "", "").has_value());
  ASSERT_TRUE(UpdateManagerHistory("f.example.com:1", "n", "", "t", "r").has_value());
  EXPECT_THAT(Managers(), ElementsAre("f.example.com:1", "e.example.com:1", "d.example.com:1",
                                      "b.example.com:1", "c.example.com:1"));

  // What is in memory is what a fresh load reads from the file.
  auto reloaded = GetLinuxClientConfig();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_THAT(Managers(), ElementsAre("f.example.com:1", "e.example.com:1", "d.example.com:1",
                                      "b.example.com:1", "c.example.com:1"));
  EXPECT_EQ(GetManagerHistory()[0].RefreshToken, "r");
  EXPECT_EQ(LStat(kFile).mode, 0600u);
}

// A change the file cannot take (a read-only folder) stays in memory and is
// reported once per fault; it lands with the next save that can: the retry
// task once the fault passes, or the save at the stop.
TEST_F(LoadedConfigTest, UnsavedChangesLandOnceTheFileTakesThem) {
  fs::create_directories(kDir);
  // The folder gets a file system of its own, so it can be made read-only without touching
  // anything else. The load comes after the mount, or its file would be hidden underneath.
  ASSERT_EQ(::mount("tmpfs", kDir.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
  // Unmounts on every way out of the test. It is declared before the retry thread and so destroyed
  // after it, when the thread has been joined. MNT_DETACH lets the unmount succeed even if
  // something still has the folder open.
  struct Unmount {
    ~Unmount() { ::umount2(kDir.c_str(), MNT_DETACH); }
  } unmount;
  // Flips the mounted file system in place and keeps its files. Permission bits would not do,
  // since root may write regardless of them, while a read-only mount stops root too.
  auto readOnly = [](bool on) {
    ASSERT_EQ(::mount(nullptr, kDir.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr), 0)
        << std::strerror(errno);
  };
  Load({"a.example.com:1"});
  ASSERT_FALSE(Unsaved());
  const std::string stored = testlib::ReadFile(kFile);

  readOnly(true);
  auto first = UpdateManagerHistory("a.example.com:1", "net", "", "at", "rt");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(FirstOfFault(first.error()));
  EXPECT_THAT(first.error().Message(), HasSubstr("read-only file system"));
  // Changes another record while the first change is still unwritten, so the error has to be
  // marked as the same fault although the writer is a different one.
  auto second = SetDNS({"10.1.0.1"});
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(FirstOfFault(second.error())) << "the same fault is not reported twice";
  EXPECT_TRUE(Unsaved());
  EXPECT_EQ(GetManagerHistory()[0].Network, "net") << "the change holds in memory";
  EXPECT_EQ(testlib::ReadFile(kFile), stored);
  auto stop = SaveUnsaved();
  ASSERT_FALSE(stop.has_value());
  EXPECT_THAT(stop.error().Message(), HasSubstr("read-only file system"));

  // The retry task writes both once the folder takes them.
  corelib::task::FastClock fast(1000);
  // The clock is declared before the thread that refers to it, so the thread is stopped and joined
  // before the clock goes away.
  std::jthread retry([&](std::stop_token st) { RetryUnsaved(st, fast); });
  // Leaves the task running while the folder is still read-only: it must neither drop the waiting
  // changes nor count them as written.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Unsaved());
  readOnly(false);
  // Waits at most 200 times 50 ms, that is 10 s, and ends as soon as the save lands.
  for (int i = 0; i < 200 && Unsaved(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Unsaved());
  // The task has to be gone before the next fault. Otherwise it could write the new change itself,
  // and SaveUnsaved below would have nothing to prove.
  retry.request_stop();
  retry.join();
  const LinuxClientConfig landed = FromFile();
  EXPECT_EQ(landed.History[0], (History{"a.example.com:1", "net", "", "at", "rt"}));
  EXPECT_THAT(landed.DNS, ElementsAre("10.1.0.1"));

  // A new fault is reported again; the save at the stop lands it.
  readOnly(true);
  auto next = AddIFace("kelm_client");
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(FirstOfFault(next.error()));
  readOnly(false);
  EXPECT_TRUE(SaveUnsaved().has_value());
  EXPECT_FALSE(Unsaved());
  EXPECT_THAT(FromFile().IFaces, ElementsAre("kelm_client"));
  EXPECT_TRUE(SaveUnsaved().has_value()) << "nothing waits";
}

// Which writers touch the file: a new inode means the file was replaced.
TEST_F(LoadedConfigTest, WritersSaveOnlyOnChange) {
  Load({"a.example.com:1"});
  struct Step {
    const char* name;
    std::function<corelib::Result<void>()> run;
    bool writes;
  };
  // The steps run in order and each builds on what the earlier ones stored: "same device again" is
  // only a repeat because the step before added the device. Moving or removing a step changes what
  // later ones should do.
  const std::vector<Step> steps = {
      {"empty manager address", [] { return UpdateManagerHistory("", "n", "s", "a", "r"); }, false},
      {"new device", [] { return AddIFace("kelm_client"); }, true},
      {"same device again", [] { return AddIFace("kelm_client"); }, false},
      {"new dns list", [] { return SetDNS({"10.1.0.1", "10.1.0.2"}); }, true},
      {"same dns list", [] { return SetDNS({"10.1.0.1", "10.1.0.2"}); }, false},
      {"dns list reordered", [] { return SetDNS({"10.1.0.2", "10.1.0.1"}); }, true},
      {"device not stored", [] { return DelIFace("other"); }, true},
      {"stored device", [] { return DelIFace("kelm_client"); }, true},
      {"routing table", [] { return SetKelmTable(51820); }, true},
      {"same routing table", [] { return SetKelmTable(51820); }, false},
      {"new rules", [] { return AddLocalRules({{254, 32762}, {254, 32761}}); }, true},
      {"rules already stored", [] { return AddLocalRules({{254, 32761}}); }, false},
      {"rules not stored", [] { return DelLocalRules({{254, 100}}); }, false},
      {"one stored rule", [] { return DelLocalRules({{254, 32762}}); }, true},
      {"first tls manager", [] { return RememberManagerTls("10.0.0.1:443"); }, true},
      {"same tls manager", [] { return RememberManagerTls("10.0.0.1:443"); }, false},
      {"second tls manager", [] { return RememberManagerTls("10.0.0.2:443"); }, true},
      {"older tls manager again", [] { return RememberManagerTls("10.0.0.1:443"); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Taken anew for each step, so a save by an earlier step does not count for this one.
    const ino_t before = Inode();
    ASSERT_TRUE(s.run().has_value());
    EXPECT_EQ(Inode() != before, s.writes);
  }
  EXPECT_THAT(Managers(), ElementsAre("a.example.com:1"));
  auto tree = FileTree();
  ASSERT_NE(At(tree, {"dns"}), nullptr);
  EXPECT_EQ(*At(tree, {"dns"}), corelib::config::Value(corelib::config::List{"10.1.0.2", "10.1.0.1"}));
  // After the last device is deleted the key stays in the file with an empty list.
  EXPECT_EQ(*At(tree, {"ifaces"}), corelib::config::Value(corelib::config::List{}));
  const LinuxClientConfig stored = FromFile();
  EXPECT_EQ(stored.KelmTableID, 51820);
  // Rules match on table and priority together. Deleting {254, 100} therefore removed nothing, and
  // deleting {254, 32762} left the other rule of table 254.
  EXPECT_THAT(stored.LocalRules, ElementsAre(RuleConfig{254, 32761}));
  EXPECT_THAT(stored.TlsManagers, ElementsAre("10.0.0.1:443", "10.0.0.2:443"));
}

// Where TLS once succeeded is known again after a restart; the list keeps
// the newest addresses, and a file written before it existed loads without
// one.
TEST_F(LoadedConfigTest, TlsManagersSurviveARestartNewestKept) {
  Load({"a.example.com:1"});
  EXPECT_FALSE(ManagerSpokeTls("10.0.0.1:443"));
  EXPECT_EQ(At(FileTree(), {"tls_managers"}), nullptr) << "a key written before any TLS success";
  // The loop includes the bound, so with maxTlsManagers at 64 it adds 65 addresses, 0 to 64.
  // Number 0 is pushed out and number 1 is the oldest one left.
  for (size_t i = 0; i <= maxTlsManagers; ++i) {
    ASSERT_TRUE(RememberManagerTls("10.0.1." + std::to_string(i) + ":443").has_value());
  }
  ASSERT_TRUE(GetLinuxClientConfig().has_value());
  EXPECT_TRUE(ManagerSpokeTls("10.0.1." + std::to_string(maxTlsManagers) + ":443"));
  EXPECT_TRUE(ManagerSpokeTls("10.0.1.1:443"));
  EXPECT_FALSE(ManagerSpokeTls("10.0.1.0:443")) << "the oldest past the bound";
  // The port is part of the address: TLS on 443 says nothing about 444 on the same host.
  EXPECT_FALSE(ManagerSpokeTls("10.0.1.1:444"));
  EXPECT_EQ(FromFile().TlsManagers.size(), maxTlsManagers);
}

// The policy routing a run records is what the next start removes: every
// rule that looks up the recorded table and that table's routes, and each
// recorded rule to another table, and nothing else.
TEST_F(LoadedConfigTest, RecordedPolicyRoutingIsRemovedAtTheNextStart) {
  Load({"a.example.com:1"});
  testlib::MustExec({"ip", "link", "add", "kelm_rec", "type", "veth", "peer", "name", "kelm_rec_p"});
  // The kernel refuses routes through a device that is down.
  testlib::MustExec({"ip", "link", "set", "kelm_rec", "up"});
  // The routes use a device that is neither recorded nor named like the tunnel. They can then only
  // disappear because the table is emptied, not because their device was deleted.
  testlib::MustExec({"ip", "route", "add", "default", "dev", "kelm_rec", "table", "51820"});
  testlib::MustExec({"ip", "route", "add", "10.9.0.0/16", "dev", "kelm_rec", "table", "51820"});
  // This rule is never recorded by itself; it has to go because it looks up the recorded table.
  testlib::MustExec({"ip", "rule", "add", "to", "10.10.0.0/16", "lookup", "51820", "pref", "32764"});
  // The main table has number 254, so this is the rule recorded below as {254, 32763}. The next
  // one looks up the same table at priority 32000 and shows that the table alone does not condemn
  // a rule.
  testlib::MustExec({"ip", "rule", "add", "to", "10.20.3.4/32", "lookup", "main", "pref", "32763"});
  testlib::MustExec({"ip", "rule", "add", "to", "10.30.0.0/16", "lookup", "main", "pref", "32000"});
  ASSERT_TRUE(SetKelmTable(51820).has_value());
  ASSERT_TRUE(AddLocalRules({{254, 32763}}).has_value());

  auto r = GetLinuxClientConfig();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->KelmTableID, 0);
  EXPECT_TRUE(r->LocalRules.empty());
  const std::string rules = testlib::MustExec({"ip", "rule"});
  EXPECT_THAT(rules, Not(HasSubstr("51820")));
  EXPECT_THAT(rules, Not(HasSubstr("10.20.3.4")));
  EXPECT_THAT(rules, HasSubstr("32000:\tfrom all to 10.30.0.0/16 lookup main")) << "a rule nobody recorded stays";
  // Uses Exec and drops the error text because ip may report a table without routes as missing;
  // only the empty output matters.
  EXPECT_EQ(testlib::Exec({"sh", "-c", "ip route show table 51820 2>/dev/null"}).output, "");
  // The records must be gone from the file as well, or the following start would again remove
  // whatever rules match them by then.
  const LinuxClientConfig stored = FromFile();
  EXPECT_EQ(stored.KelmTableID, 0);
  EXPECT_TRUE(stored.LocalRules.empty());
  // Rules and devices live in the kernel, where SetUp does not reach, so they are removed here.
  // Deleting one end of the veth pair takes the other with it.
  testlib::Exec({"ip", "rule", "del", "pref", "32000"});
  testlib::Exec({"ip", "link", "del", "kelm_rec"});
}

}  // namespace
}  // namespace client::daemon::config
