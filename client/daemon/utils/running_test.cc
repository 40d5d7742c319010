/*
 * Puts a shell script in place of the real pgrep and checks how its output and exit status turn
 * into an answer. SetUp points PATH at a temporary folder, each case rewrites the script there,
 * and TearDown puts the old PATH back.
 */
#include "client/daemon/utils/running.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/lib/testlib.h"

namespace client::daemon::utils {
namespace {

namespace fs = std::filesystem;

// PATH holds only a folder with a stub `pgrep` script.
class RunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    old_path_ = p != nullptr ? p : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
  }
  void Stub(const std::string& body) {
    const fs::path p = dir_ / "pgrep";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  testlib::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  const fs::path dir_ = tmp_.path();
  std::string old_path_;
};

TEST_F(RunningTest, AnswersFromPgrep) {
  const std::string self = std::to_string(getpid());
  struct Case {
    std::string body;
    bool running;
    bool err;
  };
  // The scripts use only shell builtins, as PATH leads to no other program.
  const std::vector<Case> cases = {
      {"exit 1", false, false},                                       // nothing matched
      {"echo " + self, false, false},                                 // only this process
      {"echo " + self + "; echo 4242", true, false},                  // another one
      {"[ \"$1\" = kelmclient ] && echo 4242 || exit 3", true, false},  // asked by name
      {"echo garbage; echo " + self, false, false},
      {"echo oops >&2; exit 2", false, true},
      {"kill -9 $$", false, true},
  };
  for (const Case& c : cases) {
    Stub(c.body);
    auto r = IsKelmClientRunning();
    if (c.err) {
      EXPECT_FALSE(r.has_value()) << c.body;
    } else {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Message();
      EXPECT_EQ(*r, c.running) << c.body;
    }
  }
  // With the stub gone the command cannot even start, unlike the cases above where it starts and
  // then fails.
  fs::remove(dir_ / "pgrep");
  auto missing = IsKelmClientRunning();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("executable file not found"), std::string::npos)
      << missing.error().Message();
}

}  // namespace
}  // namespace client::daemon::utils
