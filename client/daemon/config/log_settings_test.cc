// Init with the daemon's settings, inside the sandbox (its own /var/log).
#include "client/daemon/config/log_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/lib/testlib.h"

namespace client::daemon::config {
namespace {

namespace fs = std::filesystem;
using testlib::ReadFile;

constexpr int64_t kLimit = 10485760;

// The settings themselves: four files under the daemon's folder, debug
// everywhere, 10 MiB files with 100 copies, the daemon's prefix, and nothing
// else set.
TEST(DaemonLoggerConfig, Settings) {
  const corelib::log::LoggerConfig c = DaemonLoggerConfig();
  EXPECT_EQ(c.LoggerName, "");
  EXPECT_EQ(c.MaxLogFileSize, kLimit);
  EXPECT_EQ(c.MaxRotateFileNum, 100);
  EXPECT_EQ(c.LogPrefix, "zezed");
  EXPECT_FALSE(c.StructuredEnable);
  struct File {
    std::string log, file, level;
  };
  const std::string dir = "/var/log/kelm/client/daemon/";
  for (const File& f : std::vector<File>{{"runtime", c.Rconf.LogFile, c.Rconf.FileLogLevel},
                                         {"api", c.Aconf.LogFile, c.Aconf.LogLevel},
                                         {"perf", c.Pconf.LogFile, c.Pconf.LogLevel},
                                         {"entity", c.Econf.LogFile, c.Econf.LogLevel}}) {
    SCOPED_TRACE(f.log);
    EXPECT_EQ(f.file, dir + "zezed_" + f.log + ".log");
    EXPECT_EQ(f.level, "debug");
  }
  EXPECT_EQ(c.Rconf.StdLogLevel, "debug");
  EXPECT_FALSE(c.Rconf.ReportCaller || c.Rconf.DisableTimestamp || c.Rconf.Color);
  EXPECT_EQ(c.Rconf.FileLogFormat + c.Rconf.StdLogFormat + c.Rconf.TimestampFormat, "");
  EXPECT_FALSE(c.Aconf.ReportCaller || c.Aconf.DisableTimestamp || c.Aconf.Color);
  EXPECT_EQ(c.Aconf.LogFormat + c.Aconf.StdLogFormat + c.Aconf.TimestampFormat, "");
  EXPECT_FALSE(c.Pconf.ReportCaller || c.Pconf.DisableTimestamp);
  EXPECT_EQ(c.Pconf.LogFormat + c.Pconf.TimestampFormat, "");
  EXPECT_FALSE(c.Econf.ReportCaller || c.Econf.DisableTimestamp);
  EXPECT_EQ(c.Econf.TimestampFormat, "");
}

void Sparse(const std::string& path, int64_t size) {
  std::ofstream(path).close();
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

TEST(DaemonLoggerConfig, InitWritesThePrefixedLogs) {
  const std::string dir = kDaemonLogDir;
  fs::create_directories(dir);
  // Files an earlier run left: the API log a line short of the limit, with
  // all its 100 copies; the performance log well short of it.
  const std::string api = dir + "/zezed_api.log";
  Sparse(api, kLimit - 20);
  for (int k = 0; k < 100; k++) std::ofstream(api + ".rotated-" + std::to_string(k)) << "copy " << k;
  const std::string perf = dir + "/zezed_perf.log";
  Sparse(perf, kLimit - 200);

  ASSERT_TRUE(corelib::log::Init(DaemonLoggerConfig()).has_value());
  corelib::log::R.Debugf("CreateVDev >>>, [{}]", "kelm0");
  corelib::log::A.Debugf("call {}", "GetStatus");
  corelib::log::P.Debugf("took {}", 5);
  corelib::log::E.Debugf("entity {}", 7);
  corelib::log::R.Tracef("never");
  corelib::log::Finish();

  EXPECT_THAT(ReadFile(dir + "/zezed_runtime.log"),
              ::testing::MatchesRegex(R"(\[zezed\]\[DEBUG\]\[[^]]+\]: CreateVDev >>>, \[kelm0\] )" "\n"));
  // The API line did not fit: the old file became the newest copy, the
  // oldest of the 100 went, and the line started a new file.
  EXPECT_THAT(ReadFile(api), ::testing::MatchesRegex(R"(\[zezed\]\[DEBUG\]\[[^]]+\]: call GetStatus )" "\n"));
  EXPECT_EQ(fs::file_size(api + ".rotated-0"), static_cast<uintmax_t>(kLimit - 20));
  EXPECT_EQ(ReadFile(api + ".rotated-1"), "copy 0");
  EXPECT_EQ(ReadFile(api + ".rotated-99"), "copy 98");
  EXPECT_FALSE(fs::exists(api + ".rotated-100"));
  // The performance line fitted below the limit.
  EXPECT_GT(fs::file_size(perf), static_cast<uintmax_t>(kLimit - 200));
  EXPECT_FALSE(fs::exists(perf + ".rotated-0"));
  EXPECT_THAT(ReadFile(dir + "/zezed_entity.log"), ::testing::HasSubstr("entity 7"));
}

}  // namespace
}  // namespace client::daemon::config
