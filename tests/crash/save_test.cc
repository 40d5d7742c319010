// The daemon's configuration file under SIGKILL while it is being written:
// a writer process saves the manager history again and again (and, in some
// trials, first creates the file) and is killed at a random moment. The file
// must then be whole, the old version or the new one, never a mix, and the
// next start must load it and leave no temporary file behind.
//
//   KELM_CRASH_SAVE_TRIALS  kills (default 60)
//   KELM_CRASH_SEED         seed of the kill moments (default: from the clock)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/daemon/config/config.h"
#include "corelib/config/loader.h"
#include "tests/lib/testlib.h"

namespace {

namespace config = ::client::daemon::config;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDir = "/etc/kelm/client";
const std::string kFile = kDir + "/client.conf";
const std::string kManager = "manager.example:7926";

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

// Loads the file as the daemon does, then saves the history with the
// numbers first, first + 1, ... for ever (or `count` times). Tells the parent
// through `ready` once it is past the load.
[[noreturn]] void Writer(int ready, long first, long count) {
  auto conf = config::GetLinuxClientConfig();
  if (!conf.has_value()) {
    std::cerr << "writer: " << conf.error().Message() << std::endl;
    std::_Exit(2);
  }
  (void)!::write(ready, "r", 1);
  for (long k = first; count < 0 || k < first + count; ++k) {
    const std::string n = std::to_string(k);
    if (auto r = config::UpdateManagerHistory(kManager, "net-" + n, "node-" + n, "", ""); !r.has_value()) {
      std::cerr << "writer: " << r.error().Message() << std::endl;
      std::_Exit(3);
    }
  }
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  int ready = -1;
};

Child StartWriter(long first, long count) {
  int p[2];
  if (::pipe(p) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    Writer(p[1], first, count);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

// The number of the history the text holds, or -1 for a file without one.
long HistoryNumber(const std::string& text) {
  static const std::regex net("net-([0-9]+)");
  std::smatch m;
  if (!std::regex_search(text, m, net)) return -1;
  return std::stol(m[1]);
}

std::string Normalised(const std::string& text) {
  static const std::regex n("(net|node)-[0-9]+");
  return std::regex_replace(text, n, "$1-N");
}

int TempFiles() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(kDir)) n += e.path().filename().string().starts_with(".client.conf.tmp-");
  return n;
}

TEST(ConfigSaveUnderKill, FileIsAlwaysOldOrNew) {
  ASSERT_EQ(::getuid(), 0u) << "needs root";
  const int trials = EnvInt("KELM_CRASH_SAVE_TRIALS", 60);
  const unsigned seed = static_cast<unsigned>(
      EnvInt("KELM_CRASH_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff)));
  std::mt19937 rng(seed);
  std::cout << "trials " << trials << ", seed " << seed << std::endl;

  // The two forms a whole file can have: as first written (no history yet),
  // and with one history entry.
  fs::remove_all(kDir);
  Child c = StartWriter(0, 1);
  int st = 0;
  ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ::close(c.ready);
  const std::string first = testlib::ReadFile(kFile);
  ASSERT_EQ(HistoryNumber(first), 0) << first;
  const std::string withHistory = Normalised(first);
  fs::remove_all(kDir);
  c = StartWriter(0, 0);
  ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
  ::close(c.ready);
  const std::string fresh = testlib::ReadFile(kFile);
  ASSERT_EQ(HistoryNumber(fresh), -1) << fresh;

  long last = -1;  // the newest number found so far
  long next = 1;   // the first number of the next writer
  int killedInCreate = 0, tempLeft = 0;
  for (int i = 0; i < trials; ++i) {
    // Every fifth writer starts without a file and is killed while making it.
    const bool create = i % 5 == 4;
    if (create) {
      fs::remove(kFile);
      last = -1;
    }
    c = StartWriter(next, -1);
    if (create) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
      ++killedInCreate;
    } else {
      char b;
      ASSERT_EQ(::read(c.ready, &b, 1), 1) << "the writer did not load the file";
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    }
    ::kill(c.pid, SIGKILL);
    ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
    ::close(c.ready);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended before the kill";

    SCOPED_TRACE("trial " + std::to_string(i));
    tempLeft += TempFiles() > 0;
    if (!fs::exists(kFile)) {
      ASSERT_TRUE(create) << "the file went away";
      continue;
    }
    const std::string text = testlib::ReadFile(kFile);
    const long k = HistoryNumber(text);
    if (k == -1) {
      // The first version; while the file is being made, also the built-in
      // text or an empty file (killed between creating and writing it).
      EXPECT_TRUE(text == fresh || (create && (text.empty() || text == config::FileContent))) << text;
    } else {
      EXPECT_EQ(Normalised(text), withHistory) << text;
      EXPECT_GE(k, last) << "an older version came back";
      EXPECT_LT(k, next + 1000000);
      last = k;
    }
    auto loaded = corelib::config::Loader<config::LinuxClientConfig>::Init(
        "client.conf", corelib::config::FileTypeYAML, {kDir});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message() << "\n" << text;
    next = std::max(next, k + 1);
  }

  // A clean start after all that loads the file and sweeps dead writers'
  // temporary files.
  c = StartWriter(next, 1);
  ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
  ::close(c.ready);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(TempFiles(), 0);
  std::cout << trials << " kills (" << killedInCreate << " while creating the file), " << tempLeft
            << " left a temporary file until the next save" << std::endl;
}

}  // namespace
