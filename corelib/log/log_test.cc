// The process-wide loggers from start to Finish. Runs in the sandbox (its own
// /var/log); the tests build on each other and run in file order.
#include "corelib/log/log.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/db/src/tsdb/testing/fake_provider.h"
#include "corelib/log/structured.h"
#include "corelib/log/test_util.h"

namespace corelib::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Capture;
using testing::Exists;
using testing::ReadFile;

// The runtime logger's default path, as spliceDefaultLogfile builds it for "rlog". What R writes
// before a successful Init lands here, so the first two tests read this file and the last one
// checks that it no longer grows.
const std::string kEarly = "/var/log/qmx/QMXLogger_rlog.log";
const std::string kDir = "/var/log/kelm-test";

// Leaves LoggerName empty, which selects the default set behind R, A, P and E. The format fields
// stay empty too, so each logger keeps its own format and only takes the prefix; entries in the
// standard format therefore start with "[zezed]".
LoggerConfig DaemonLike() {
  LoggerConfig c;
  c.Aconf.LogFile = kDir + "/api.log";
  c.Aconf.LogLevel = "debug";
  c.Pconf.LogFile = kDir + "/perf.log";
  c.Pconf.LogLevel = "debug";
  c.Econf.LogFile = kDir + "/entity.log";
  c.Econf.LogLevel = "debug";
  c.Rconf.LogFile = kDir + "/runtime.log";
  c.Rconf.FileLogLevel = "debug";
  c.Rconf.StdLogLevel = "debug";
  c.MaxRotateFileNum = 100;
  c.MaxLogFileSize = 10485760;
  c.LogPrefix = "zezed";
  return c;
}

// Has to run before any successful Init, because it checks the built-in defaults: level info, no
// prefix, no standard output. The pattern must match the whole file, so it also proves that the
// debug call left nothing and that nobody logged through R earlier.
TEST(Log, EarlyLogBeforeInit) {
  EXPECT_TRUE(std::filesystem::is_directory("/var/log/qmx")) << "made at process start";
  Capture out(1);
  R.Infof("config warning {}", 1);
  R.Debugf("not yet");
  EXPECT_EQ(out.Take(), "") << "no standard outputs before Init";
  EXPECT_THAT(ReadFile(kEarly), MatchesRegex(R"(\[INFO \]\[[^]]+\]: config warning 1 )" "\n"));
}

TEST(Log, PartialInitFailures) {
  // A bad performance-log format stops before the runtime log is touched.
  LoggerConfig bad_format = DaemonLike();
  // Neither "standard" nor "json", so the performance logger fails at its format step, after its
  // file and level have already been set.
  bad_format.Pconf.LogFormat = "xml";
  auto r = Init(bad_format);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unknown formatter type, supported < standard | json >");
  A.Infof("api configured");
  EXPECT_THAT(ReadFile(kDir + "/api.log"), MatchesRegex(R"(\[zezed\]\[INFO \]\[[^]]+\]: api configured )" "\n"));
  Capture out(1);
  R.Infof("runtime untouched");
  EXPECT_EQ(out.Take(), "");
  EXPECT_FALSE(Exists(kDir + "/runtime.log"));
  // Searches for a substring instead of matching the whole file, since the line of the first test
  // is still in it.
  EXPECT_THAT(ReadFile(kEarly), HasSubstr("]: runtime untouched \n"));

  // A set under a new name that fails is not filed.
  LoggerConfig named = bad_format;
  named.LoggerName = "other";
  ASSERT_FALSE(Init(named).has_value());
  EXPECT_FALSE(HasLoggerSet("other"));
}

// The first Init here that succeeds for the default set. The later tests rely on the files it
// opens and on the set "other" that it leaves in the registry.
TEST(Log, DaemonInit) {
  ASSERT_TRUE(Init(DaemonLike()).has_value());
  for (const char* f : {"api.log", "perf.log", "entity.log", "runtime.log"}) {
    EXPECT_TRUE(Exists(kDir + "/" + f)) << f;
  }
  Capture out(1);
  Capture err(2);
  R.Debugf("CreateVDev >>>, [{}]", "kelm0");
  R.Warnf("peer check failed");
  // Trace is more verbose than the configured debug level, so neither output may show it. The
  // whole-file pattern for runtime.log below would fail on a third line.
  R.Tracef("never");
  // Logged while standard output is captured: the pattern for descriptor 1 allows only the
  // CreateVDev line, which shows that the API log writes to its file alone.
  A.Infof("GetStatus ok");
  std::string o = out.Take(), e = err.Take();
  EXPECT_THAT(o, MatchesRegex(R"(\[zezed\]\[DEBUG\]\[[^]]+\]: CreateVDev >>>, \[kelm0\] )" "\n"));
  EXPECT_THAT(e, MatchesRegex(R"(\[zezed\]\[WARN \]\[[^]]+\]: peer check failed )" "\n"));
  EXPECT_THAT(ReadFile(kDir + "/runtime.log"),
              MatchesRegex(R"(\[zezed\]\[DEBUG\]\[[^]]+\]: CreateVDev >>>, \[kelm0\] )" "\n"
                           R"(\[zezed\]\[WARN \]\[[^]]+\]: peer check failed )" "\n"));
  EXPECT_THAT(ReadFile(kDir + "/api.log"), HasSubstr("]: GetStatus ok \n"));
  E.Infof("entity <x>");
  EXPECT_THAT(ReadFile(kDir + "/entity.log"), HasSubstr("  \"msg\": \"entity \\u003cx\\u003e\",\n  \"prefix\": \"zezed\",\n"));

  // Another set is filed, but R stays the default set's runtime log.
  LoggerConfig other = DaemonLike();
  other.LoggerName = "other";
  other.Rconf.LogFile = kDir + "/other-runtime.log";
  // If R had moved to the new set, this level would keep an info line off standard output and the
  // check on out2 would fail. The separate runtime file must stay empty for the same reason.
  other.Rconf.StdLogLevel = "panic";
  ASSERT_TRUE(Init(other).has_value());
  EXPECT_TRUE(HasLoggerSet("other"));
  Capture out2(1);
  R.Infof("still default");
  EXPECT_THAT(out2.Take(), HasSubstr("still default"));
  EXPECT_EQ(ReadFile(kDir + "/other-runtime.log"), "");
}

// EXPECT_EXIT runs the call in a child process and matches its standard error. The parent can then
// read the same line from runtime.log, because the file is written before the exit function runs.
TEST(Log, FatalEndsTheProcess) {
  EXPECT_EXIT(R.Fatalf("Failed to initialize server: {}", Err("no manager")), ::testing::ExitedWithCode(1),
              R"(\[zezed\]\[FATAL\]\[[^]]+\]: Failed to initialize server: no manager )");
  EXPECT_THAT(ReadFile(kDir + "/runtime.log"), HasSubstr("]: Failed to initialize server: no manager \n"));
}

// One database for the whole process: its provider can be registered once.
std::shared_ptr<corelib::db::tsdb::Database> FakeDatabase() {
  // The function-local static opens the database on the first call and hands the same pointer to
  // both tests that need it.
  static const auto db = [] {
    corelib::db::dbconfig::DBConf conf;
    conf.DBType = "fake";
    conf.DBName = "logdb";
    auto opened = corelib::db::tsdb::fake::OpenDatabase(conf, std::make_shared<corelib::db::tsdb::fake::Store>());
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }();
  return db;
}

TEST(Log, StructuredSwitchFollowsInit) {
  auto db = FakeDatabase();
  EXPECT_FALSE(Write->A(*db, {}, {}).has_value()) << "off from the start";
  LoggerConfig c = DaemonLike();
  c.StructuredEnable = true;
  ASSERT_TRUE(Init(c).has_value());
  auto on = Write->A(*db, {}, {});
  // The message after << is evaluated only when the check fails, so on.error() is not touched
  // while a value is present.
  EXPECT_TRUE(on.has_value()) << on.error().Message();
  // Relies on DaemonInit having filed "other" with the switch off. Turning on the default set must
  // not reach it.
  EXPECT_FALSE(LoggerSetSwitch("other")->load()) << "each set has its own switch";
  c.StructuredEnable = false;
  ASSERT_TRUE(Init(c).has_value());
  EXPECT_FALSE(Write->A(*db, {}, {}).has_value());
  // Leaves the switch on, so that the last test can see Finish turn it off.
  c.StructuredEnable = true;
  ASSERT_TRUE(Init(c).has_value());
}

// Finishes the loggers while eight threads, two per logger, are still writing, then checks that
// later calls have no effect and that no line was torn. It comes last because R, A, P and E stay
// finished afterwards.
TEST(Log, ThreadsLoggingAcrossFinish) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < 100000 && !stop.load(); ++i) {
        const LoggerHandle& h = (t % 4 == 0) ? R : (t % 4 == 1) ? A : (t % 4 == 2) ? P : E;
        h.Infof("thread {} line {}", t, i);
        h.Info("print ", i);
      }
    });
  }
  while (started.load() < 8) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    Capture out(1);  // R's copies on standard output
    Finish();
    // Keeps the threads calling into finished loggers for a while before they are told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& th : threads) th.join();
    out.Take();
  }
  EXPECT_FALSE(HasLoggerSet("other"));
  EXPECT_TRUE(HasLoggerSet(""));
  auto w = Write->A(*FakeDatabase(), {}, {});
  ASSERT_FALSE(w.has_value()) << "Finish turns the default switch off";
  EXPECT_EQ(w.error().Message(), "log write failed, db for logger is not successfully init or not enabled");

  // The sizes are taken after the threads are joined, so any growth must come from the calls
  // below.
  auto size = std::filesystem::file_size(kDir + "/runtime.log");
  auto api = std::filesystem::file_size(kDir + "/api.log");
  auto early = std::filesystem::file_size(kEarly);
  Capture out(1);
  Capture err(2);
  R.Infof("after finish");
  R.Errorf("after finish");
  // writeEntry returns before its exit step once the logger is finished. Otherwise this call would
  // end the test process with code 1.
  R.Fatalf("ignored, not fatal");
  A.Infof("after finish");
  P.Warn("after finish");
  E.Error("after finish");
  EXPECT_EQ(out.Take() + err.Take(), "");
  EXPECT_EQ(std::filesystem::file_size(kDir + "/runtime.log"), size);
  EXPECT_EQ(std::filesystem::file_size(kDir + "/api.log"), api);
  // Finish creates a fresh default set, and this file is the default path of its runtime log.
  // Growth here would mean that R had been switched to the new set.
  EXPECT_EQ(std::filesystem::file_size(kEarly), early);
  // Every line that made it is whole.
  std::string text = ReadFile(kDir + "/runtime.log");
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Must be an assertion that leaves the test: with npos, pos = nl + 1 would wrap to 0 and the
    // loop would never end.
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(pos, nl - pos);
    EXPECT_EQ(line.rfind("[zezed][", 0), 0u) << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_GT(lines, 3u);
}

}  // namespace
}  // namespace corelib::log
