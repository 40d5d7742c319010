#include "utils/exec.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/lib/testlib.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(Exec, ExitStatusAndCapturedStreams) {
  struct Case {
    const char* script;
    bool ok;
    const char* err_text;
    int status;
    const char* out;
    const char* stderr_text;
  } cases[] = {
      {"echo out; echo err >&2", true, "", 0, "out\n", ""},
      {"echo partial; echo oops >&2; exit 3", false, "exit status 3", 3, "partial\n", "oops\n"},
      {"exit 1", false, "exit status 1", 1, "", ""},
      {"kill -TERM $$", false, "signal: terminated", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Output({.name = "sh", .args = {"-c", c.script}});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
      continue;
    }
    EXPECT_EQ(r.error().Message(), c.err_text);
    const ExitError* ee = corelib::As<ExitError>(r.error());
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->status, c.status);
    EXPECT_EQ(ee->output, c.out);
    EXPECT_EQ(ee->stderr_text, c.stderr_text);
  }
}

TEST(Exec, CombinedOutputInterleaves) {
  auto r = CombinedOutput({.name = "sh", .args = {"-c", "echo a; echo b >&2; echo c"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "a\nb\nc\n");
}

TEST(Exec, LargeInputAndOutputAtOnceDoNotDeadlock) {
  // cat echoes as it reads: with 8 MiB each way a writer that waited for all
  // input to be taken before reading would block on a full pipe.
  std::string big(8 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  auto r = Output({.name = "cat", .stdin_data = big, .timeout = 30s});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->size(), big.size());
  EXPECT_EQ(*r, big);
  // A tool that never reads its input still finishes.
  auto t = RunCommand({.name = "true", .stdin_data = big});
  EXPECT_TRUE(t.has_value());
}

TEST(Exec, EnvironmentEntriesOverride) {
  setenv("KELM_EXEC_TEST", "outer", 1);
  auto r = Output({.name = "sh", .args = {"-c", "echo $KELM_EXEC_TEST $COLUMNS"},
                   .env = {"KELM_EXEC_TEST=inner", "COLUMNS=1000"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "inner 1000\n");
}

TEST(Exec, MissingToolAndLookPath) {
  auto r = Output({.name = "kelm-no-such-tool"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "exec: \"kelm-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(corelib::Is(r.error(), ErrNotFound));
  auto p = LookPath("sh");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->front(), '/');
  EXPECT_FALSE(LookPath("/nonexistent/tool").has_value());
}

TEST(Exec, TimeBoundKills) {
  const auto start = std::chrono::steady_clock::now();
  auto r = Output({.name = "sh", .args = {"-c", "echo started; exec sleep 30"}, .timeout = 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.error().Message(), "signal: killed");
  EXPECT_TRUE(corelib::Is(r.error(), ErrTimeout));
  EXPECT_EQ(corelib::As<ExitError>(r.error())->output, "started\n");
}

// A tool leads a process group of its own, so a signal to this process's
// group (Ctrl-C in a terminal) does not reach it; a time bound ends what it
// left running in its group as well.
TEST(Exec, ToolsRunInAGroupOfTheirOwn) {
  auto r = Output({.name = "sh", .args = {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string pid = r->substr(0, r->find(' '));
  EXPECT_EQ(*r, pid + " " + pid + "\n");
  EXPECT_NE(pid, std::to_string(getpgrp()));

  auto bounded = Output({.name = "sh", .args = {"-c", "sleep 30 & echo $!; wait"}, .timeout = 300ms});
  ASSERT_FALSE(bounded.has_value());
  ASSERT_TRUE(corelib::Is(bounded.error(), ErrTimeout));
  const pid_t left = std::stoi(corelib::As<ExitError>(bounded.error())->output);
  // Killed with the group; a child of the killed shell, it is reaped by init
  // (a zombie waiting for its reaper runs no more).
  const bool gone = testlib::WaitUntil([&] { return !testlib::Alive(left); }, 10s);
  EXPECT_TRUE(gone) << "the tool's child " << left << " still runs";
  if (!gone) kill(left, SIGKILL);
}

}  // namespace
}  // namespace utils
