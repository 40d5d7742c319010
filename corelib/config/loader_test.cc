/*
 * Tests the loader with real files in temporary folders: search order, failed Init and Set calls,
 * keys unknown to the record, file formats and concurrent saves, then the atomic write below it.
 * The write tests use the step hook to fail, inspect or pause a write at a chosen point, and two
 * of them fork child processes that are killed while writing. Several tests compare whole file
 * texts, so they also pin key order, quoting and the defaults that decoding adds to the tree.
 */
#include "corelib/config/loader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "corelib/config/codec.h"
#include "corelib/config/files.h"
#include "corelib/config/test_records.h"

namespace corelib::config {
namespace {

using namespace testing_records;

TEST(LoaderTest, SearchOrderSaveAndUpdate) {
  TempDir tmp;
  WriteText(tmp / "a/app.yaml", "grpc:\n    timeout: 7\n");
  auto l = Init<ClientConfig>("app.yaml", FileTypeYAML, {tmp / "none", tmp / "a"});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  Loader<ClientConfig>& loader = **l;
  EXPECT_EQ(loader.GetConfigPathUsed(), tmp / "a");
  EXPECT_EQ(loader.Get().Grpc.Timeout, 7);

  // Save goes back to the file that was read, even once the first folder has one.
  WriteText(tmp / "none/app.yaml", "grpc:\n    timeout: 9\n");
  ASSERT_TRUE(loader.Set("kelm_table", 5).has_value());
  ASSERT_TRUE(loader.Save().has_value());
  EXPECT_EQ(ReadText(tmp / "none/app.yaml"), "grpc:\n    timeout: 9\n");
  // keep_alive was not in the file: decoding put its default into the grpc section of the raw
  // tree, and Save writes that tree.
  EXPECT_EQ(ReadText(tmp / "a/app.yaml"),
            "grpc:\n    keep_alive:\n        time: \"10\"\n    timeout: 7\nkelm_table: 5\n");

  ASSERT_TRUE(loader.Update().has_value());
  EXPECT_EQ(loader.GetConfigPathUsed(), tmp / "none");
  EXPECT_EQ(loader.Get().Grpc.Timeout, 9);
  // The 5 set earlier lives only in the other folder's file; Update replaces the whole tree and
  // does not merge.
  EXPECT_EQ(loader.Get().KelmTableID, 0);

  // A failed update changes nothing.
  WriteText(tmp / "none/app.yaml", "- not a map\n");
  auto r = loader.Update();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrConfigFileFormatInvalid));
  EXPECT_EQ(loader.Get().Grpc.Timeout, 9);
}

// Each row pairs the arguments of a failing Init with the error value it must be recognised by.
// Two rows use type 5, which no format has: their errors differ because the type is looked at only
// after the file is found.
TEST(LoaderTest, InitFailures) {
  TempDir tmp;
  WriteText(tmp / "list.yaml", "- a\n- b\n");
  WriteText(tmp / "ok.yaml", "a: 1\n");
  WriteText(tmp / "bad.json", "{\"a\": ");
  // A folder named ok.yaml can be opened but not read, so ReadWholeFile fails and the search goes
  // on.
  std::filesystem::create_directories(tmp / "dir/ok.yaml");
  struct Case {
    std::string name;
    FileType type;
    std::vector<std::string> paths;
    const Err* want;
  } cases[] = {
      {"", FileTypeYAML, {tmp.path()}, &ErrConfigFileNameEmpty},
      {"ok.yaml", FileTypeYAML, {}, &ErrConfigFilePathEmpty},
      {"missing.yaml", FileTypeYAML, {tmp.path()}, &ErrConfigFileNotFound},
      // A folder in place of the file is passed over.
      {"ok.yaml", FileTypeYAML, {tmp / "dir"}, &ErrConfigFileNotFound},
      {"ok.yaml", static_cast<FileType>(5), {tmp.path()}, &ErrConfigFileTypeNotSupported},
      {"missing.yaml", static_cast<FileType>(5), {tmp.path()}, &ErrConfigFileNotFound},
      {"list.yaml", FileTypeYAML, {tmp.path()}, &ErrConfigFileFormatInvalid},
      {"bad.json", FileTypeJSON, {tmp.path()}, &ErrConfigFileFormatInvalid},
  };
  for (const auto& c : cases) {
    auto l = Init<ClientConfig>(c.name, c.type, c.paths);
    ASSERT_FALSE(l.has_value()) << c.name;
    EXPECT_TRUE(Is(l.error(), *c.want)) << c.name << ": " << l.error().Message();
  }
  auto l = Init<ClientConfig>("list.yaml", FileTypeYAML, {tmp.path()});
  // rfind with position 0 matches only at the start, so this checks the prefix: the store's own
  // error first, then the parser's.
  EXPECT_EQ(l.error().Message().rfind("config file format invalid: yaml: ", 0), 0u)
      << l.error().Message();
  EXPECT_TRUE(Init<ClientConfig>("ok.yaml", FileTypeYAML, {tmp / "dir", tmp.path()}).has_value());
}

TEST(LoaderTest, EmptyFileGivesZeroValuesAndDefaults) {
  TempDir tmp;
  WriteText(tmp / "c.yaml", "");
  auto l = Init<ClientConfig>("c.yaml", FileTypeYAML, {tmp.path()});
  ASSERT_TRUE(l.has_value());
  ClientConfig c = (*l)->Get();
  EXPECT_EQ(c.Grpc.Timeout, 0);
  EXPECT_EQ(c.Grpc.KeepAlive.Time, 10);
  EXPECT_TRUE(c.Histories.empty());
  // The sections the walk added at the top level stay out of the file.
  ASSERT_TRUE((*l)->Save().has_value());
  EXPECT_EQ(ReadText(tmp / "c.yaml"), "{}\n");
}

// Keys outside the record stay in the raw tree through Set and Save. The saved text shows both
// orders at work: plain maps come out sorted by key, while the history entries keep declaration
// order, with kelm_manager before access_token.
TEST(LoaderTest, UnknownKeysSurviveSetAndSave) {
  TempDir tmp;
  WriteText(tmp / "client.conf",
            "# comments are not kept\n"
            "grpc:\n  timeout: 20\n  future_option: [1, 2]\n"
            "added_later:\n  deep: {x: \"y\"}\n"
            "history:\n");
  auto l = Init<ClientConfig>("client.conf", FileTypeYAML, {tmp.path()});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  Loader<ClientConfig>& loader = **l;
  std::vector<History> h = {{"m.example:443", "office", "", "tok", "ref"}};
  ASSERT_TRUE(loader.Set("history", h).has_value());
  ASSERT_TRUE(loader.Set("ifaces", std::vector<std::string>{"kelm0"}).has_value());
  ASSERT_TRUE(loader.Set("a.b.c", 5).has_value());
  ASSERT_TRUE(loader.Save().has_value());
  EXPECT_EQ(ReadText(tmp / "client.conf"),
            "a:\n"
            "    b:\n"
            "        c: 5\n"
            "added_later:\n"
            "    deep:\n"
            "        x: \"y\"\n"
            "grpc:\n"
            "    future_option:\n"
            "        - 1\n"
            "        - 2\n"
            "    keep_alive:\n"
            "        time: \"10\"\n"
            "    timeout: 20\n"
            "history:\n"
            "    - kelm_manager: m.example:443\n"
            "      network: office\n"
            "      service_node: \"\"\n"
            "      access_token: tok\n"
            "      refresh_token: ref\n"
            "ifaces:\n"
            "    - kelm0\n");
  ClientConfig c = loader.Get();
  ASSERT_EQ(c.Histories.size(), 1u);
  EXPECT_EQ(c.Histories[0].AccessToken, "tok");
  EXPECT_EQ(c.IFaces, std::vector<std::string>{"kelm0"});

  // What was written loads back to the same record.
  auto again = Init<ClientConfig>("client.conf", FileTypeYAML, {tmp.path()});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(detail::DeepEqual((*again)->Get(), c));
}

TEST(LoaderTest, FailedSetsChangeNothing) {
  TempDir tmp;
  WriteText(tmp / "c.yaml", "grpc:\n    timeout: 20\nname: x\n");
  auto l = Init<ClientConfig>("c.yaml", FileTypeYAML, {tmp.path()});
  ASSERT_TRUE(l.has_value());
  Loader<ClientConfig>& loader = **l;

  auto r = loader.Set("name.sub", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "cannot traverse key 'name': value is not a map");

  // Storing the text works on the copied tree; decoding it into a number is what fails, and the
  // copy is dropped.
  r = loader.Set("grpc.timeout", "abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to sync model after set: field \"grpc.timeout\": parsing \"abc\": invalid syntax");
  r = loader.Set("kelm_table", uint64_t{1} << 63);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(loader.Get().Grpc.Timeout, 20);

  // Neither value reaches the file.
  ASSERT_TRUE(loader.Save().has_value());
  EXPECT_EQ(ReadText(tmp / "c.yaml"),
            "grpc:\n    keep_alive:\n        time: \"10\"\n    timeout: 20\nname: x\n");
}

TEST(LoaderTest, SaveKeepsModeOwnerAndLinks) {
  TempDir tmp;
  WriteText(tmp / "real/c.yaml", "a: 1\n");
  ASSERT_EQ(chmod((tmp / "real/c.yaml").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((tmp / "real/c.yaml").c_str(), 1234, 5678), 0);
  }
  std::filesystem::create_directories(tmp / "link");
  std::filesystem::create_symlink(tmp / "real/c.yaml", tmp / "link/c.yaml");

  // The loader knows only the link's path; AtomicWriteFile follows the link and puts the new file
  // in place of the real one.
  auto l = Init<ClientConfig>("c.yaml", FileTypeYAML, {tmp / "link"});
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE((*l)->Set("a", 2).has_value());
  ASSERT_TRUE((*l)->Save().has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "link/c.yaml"));
  EXPECT_EQ(ReadText(tmp / "real/c.yaml"), "a: 2\n");
  struct stat st {};
  ASSERT_EQ(stat((tmp / "real/c.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "real"),
                          std::filesystem::directory_iterator()),
            1);

  // A file that vanished is created anew with 0644 less the umask.
  std::filesystem::remove(tmp / "real/c.yaml");
  // 0644 less 027 is 0640. The link now points at nothing, and the save still creates the file at
  // its target.
  mode_t old = umask(027);
  ASSERT_TRUE((*l)->Save().has_value());
  umask(old);
  ASSERT_EQ(stat((tmp / "real/c.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Its folder gone: the write fails with the path.
  std::filesystem::remove_all(tmp / "real");
  // The link leads into a removed folder, so the temporary file cannot be created; the message
  // starts with the path Save used, which is the link's.
  auto r = (*l)->Save();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("failed to write config file to " + tmp / "link/c.yaml" + ": ", 0),
            0u)
      << r.error().Message();
}

TEST(LoaderTest, OtherFormats) {
  TempDir tmp;
  WriteText(tmp / "c.json", "{\"grpc\": {\"timeout\": 3}, \"extra\": [true]}");
  auto j = Init<ClientConfig>("c.json", FileTypeJSON, {tmp.path()});
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)->Get().Grpc.Timeout, 3);
  ASSERT_TRUE((*j)->Save().has_value());
  EXPECT_EQ(ReadText(tmp / "c.json"),
            "{\n  \"extra\": [\n    true\n  ],\n  \"grpc\": {\n    \"keep_alive\": {\n      \"time\": "
            "\"10\"\n    },\n    \"timeout\": 3\n  }\n}\n");

  WriteText(tmp / "c.toml", "kelm_table = 4\n[grpc]\ntimeout = 5\n");
  auto t = Init<ClientConfig>("c.toml", FileTypeTOML, {tmp.path()});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Get().Grpc.Timeout, 5);
  ASSERT_TRUE((*t)->Set("dns", std::vector<std::string>{"10.0.0.53"}).has_value());
  ASSERT_TRUE((*t)->Save().has_value());
  // Compared as a parsed tree, which leaves the layout of the TOML text open.
  auto back = ParseTOML(ReadText(tmp / "c.toml"));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back->AsMap().Find("dns") == Value(List{Value("10.0.0.53")}));
  EXPECT_EQ((*Init<ClientConfig>("c.toml", FileTypeTOML, {tmp.path()}))->Get().KelmTableID, 4);
}

// Every save writes a snapshot taken after the sets that came before it, so
// when all savers are done the file holds every value.
TEST(LoaderTest, ConcurrentSavesEndWithTheNewestTree) {
  TempDir tmp;
  WriteText(tmp / "c.yaml", "{}\n");
  auto l = Init<ClientConfig>("c.yaml", FileTypeYAML, {tmp.path()});
  ASSERT_TRUE(l.has_value());
  Loader<ClientConfig>& loader = **l;
  std::vector<std::thread> threads;
  // Each thread writes 15 values under its own top key, k0 to k5, so no Set overwrites another's
  // and 90 values must be there at the end.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&loader, t] {
      for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(loader.Set("k" + std::to_string(t) + "." + std::to_string(i), i).has_value());
        // A thread saves after its own Set, so the last save to take its snapshot sees the final
        // Set of every thread.
        ASSERT_TRUE(loader.Save().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto file = ParseYAML(ReadText(tmp / "c.yaml"));
  ASSERT_TRUE(file.has_value());
  for (int t = 0; t < 6; ++t) {
    const Value* k = file->AsMap().Find("k" + std::to_string(t));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->AsMap().size(), 15u);
  }
}

// A text of just over 1 MiB whose blob and mark share one letter, so a mix of an 'a' file and a
// 'b' file equals neither. The keys are in sorted order, as Save writes them, so a saved file can
// be compared with it directly.
std::string BigConfig(char fill) {
  return "blob: " + std::string(1 << 20, fill) + "\nmark: " + std::string(1, fill) + "\n";
}

TEST(AtomicWriteTest, FailureAtAnyStepLeavesTheOldFileWhole) {
  TempDir tmp;
  const std::string path = tmp / "c.yaml";
  const std::string old_text = BigConfig('a');
  WriteText(path, old_text);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // kSyncDir is not in the list because it comes after the rename, when the old file is already
  // replaced; kOwner is reached only because the target exists.
  for (WriteStep step : {WriteStep::kCreate, WriteStep::kWrite, WriteStep::kSync, WriteStep::kOwner,
                         WriteStep::kMode, WriteStep::kClose, WriteStep::kRename}) {
    auto r = AtomicWriteFile(path, BigConfig('b'), [step](WriteStep s) -> Result<void> {
      if (s == step) return Fail(ErrnoError(ENOSPC));
      return Ok();
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ReadText(path), old_text) << static_cast<int>(step);
    // One entry means the target alone: a failed write has to remove its temporary file, and at
    // kCreate there is none yet.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "temporary file left after step " << static_cast<int>(step);
  }
  // A failure after the rename reports the error, but the new file is whole.
  auto r = AtomicWriteFile(path, BigConfig('b'), [](WriteStep s) -> Result<void> {
    if (s == WriteStep::kSyncDir) return Fail(ErrnoError(EIO));
    return Ok();
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ReadText(path), BigConfig('b'));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Names in the folder other than the target's.
std::vector<std::string> OtherFiles(const TempDir& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != keep) out.push_back(e.path().filename());
  }
  return out;
}

// While the data is written nobody but the owner can read it, whatever the
// umask; the final mode and owner come only with the rename.
TEST(AtomicWriteTest, TemporaryFileIsPrivateUntilTheRename) {
  struct Case {
    bool exists;
    mode_t umask_bits;
    mode_t want;
  };
  // An existing file keeps 0644 even under umask 077, as its mode is set with fchmod, which
  // ignores the umask; a new one gets 0644 less 027, that is 0640.
  const Case cases[] = {{true, 0, 0644}, {true, 077, 0644}, {false, 0, 0644}, {false, 027, 0640}};
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string path = tmp / "c.yaml";
    const bool root = geteuid() == 0;
    if (c.exists) {
      WriteText(path, "old\n");
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      if (root) {
        ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
      }
    }
    const mode_t old_mask = umask(c.umask_bits);
    std::vector<std::string> seen;
    auto r = AtomicWriteFile(path, "token: secret\n", [&](WriteStep s) -> Result<void> {
      // At kCreate no temporary file exists yet, and from kClose on it has its final mode, so
      // those steps are not checked.
      if (s != WriteStep::kWrite && s != WriteStep::kSync && s != WriteStep::kOwner) return Ok();
      for (const std::string& name : OtherFiles(tmp, "c.yaml")) {
        struct stat st {};
        if (stat((tmp / name).c_str(), &st) == 0) {
          seen.push_back(name);
          EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " at step " << static_cast<int>(s);
        }
      }
      return Ok();
    });
    umask(old_mask);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // With no file seen, the mode checks in the hook never ran and the test would prove nothing.
    EXPECT_FALSE(seen.empty()) << "no temporary file seen";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << "exists " << c.exists << " umask " << c.umask_bits;
    if (c.exists && root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(ReadText(path), "token: secret\n");
  }
}

// A writer killed before its rename leaves its temporary file; the next save
// removes it, but never the file of a writer that is still at work.
TEST(AtomicWriteTest, NextSaveRemovesADeadWritersTemporaryFile) {
  // Each round leaves behind the file of a writer killed at one step, then runs two overlapping
  // saves in this process. The leftover has to go and the paused live writer's file has to stay;
  // they are told apart by whether the flock can be taken.
  TempDir tmp;
  const std::string path = tmp / "c.yaml";
  WriteText(path, "old\n");
  WriteText(tmp / ".c.yaml.tmp-notours", "x");  // not of our naming: kept
  WriteText(tmp / ".other.yaml.tmp-1-2", "x");  // another target's: kept
  for (WriteStep stop : {WriteStep::kWrite, WriteStep::kSync, WriteStep::kClose, WriteStep::kRename}) {
    // The child sends one byte once it has reached the step, so the parent does not kill it too
    // early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AtomicWriteFile(path, BigConfig('b'), [&](WriteStep s) -> Result<void> {
        if (s == stop) {
          char c = 1;
          (void)!write(ready[1], &c, 1);
          // Holds the child inside the step, its temporary file still there and locked, until
          // SIGKILL arrives.
          pause();
        }
        return Ok();
      });
      // Reached only if the write returned without stopping; _exit keeps the child out of the rest
      // of the test program.
      _exit(1);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking for good.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    // Once the child has been reaped its descriptors are closed and its lock is gone, so its file
    // counts as stale.
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(OtherFiles(tmp, "c.yaml").size(), 3u) << "no leftover at step " << static_cast<int>(stop);

    // A second writer in this process is halfway through its write meanwhile.
    std::promise<void> writing, go_on;
    std::thread live([&] {
      auto r = AtomicWriteFile(path, "live\n", [&](WriteStep s) -> Result<void> {
        // By this step the live writer has created and locked its temporary file, so the save in
        // the main thread meets it while in use.
        if (s == WriteStep::kWrite) {
          writing.set_value();
          go_on.get_future().wait();
        }
        return Ok();
      });
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    });
    writing.get_future().wait();
    // flock belongs to the open file, not the process, so the live writer's lock also holds
    // against this save from the same process.
    auto r = AtomicWriteFile(path, "new\n");
    // Released and joined before the next ASSERT, whose early return would otherwise destroy a
    // thread that is still joinable and end the program.
    go_on.set_value();
    live.join();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(ReadText(path), "live\n");
    std::vector<std::string> left = OtherFiles(tmp, "c.yaml");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".c.yaml.tmp-notours", ".other.yaml.tmp-1-2"}));
  }
}

// A writer killed at random moments never leaves a torn or empty file.
TEST(AtomicWriteTest, KilledWriterLeavesOldOrNewFile) {
  TempDir tmp;
  WriteText(tmp / "c.yaml", BigConfig('a'));
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto l = Init<ClientConfig>("c.yaml", FileTypeYAML, {tmp.path()});
      if (!l.has_value()) _exit(2);
      // Even passes write 'a', odd ones 'b'. Blob and mark can differ in memory between the two
      // Sets, but Save runs only after both, so a whole file has one letter.
      for (int i = 0;; ++i) {
        std::string fill(1 << 20, static_cast<char>('a' + i % 2));
        if (!(*l)->Set("blob", fill).has_value()) _exit(3);
        if (!(*l)->Set("mark", std::string(1, static_cast<char>('a' + i % 2))).has_value()) _exit(3);
        if (!(*l)->Save().has_value()) _exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child loops without end, so a normal exit means that Init (2), Set (3) or Save (4)
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;
    const std::string text = ReadText(tmp / "c.yaml");
    EXPECT_TRUE(text == BigConfig('a') || text == BigConfig('b')) << "torn file of " << text.size()
                                                                 << " bytes";
  }
}

}  // namespace
}  // namespace corelib::config
