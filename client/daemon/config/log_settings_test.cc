// Init with the daemon's settings, inside the sandbox (its own /var/log).
#include "client/daemon/config/log_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/lib/testlib.h"

namespace client::daemon::config {
namespace {

using testlib::ReadFile;

TEST(DaemonLoggerConfig, InitWritesThePrefixedLogs) {
  ASSERT_TRUE(corelib::log::Init(DaemonLoggerConfig()).has_value());
  const std::string dir = kDaemonLogDir;
  corelib::log::R.Debugf("CreateVDev >>>, [{}]", "kelm0");
  corelib::log::A.Infof("call {}", "GetStatus");
  corelib::log::R.Tracef("never");
  EXPECT_THAT(ReadFile(dir + "/zezed_runtime.log"),
              ::testing::MatchesRegex(R"(\[zezed\]\[DEBUG\]\[[^]]+\]: CreateVDev >>>, \[kelm0\] )" "\n"));
  EXPECT_THAT(ReadFile(dir + "/zezed_api.log"),
              ::testing::MatchesRegex(R"(\[zezed\]\[INFO \]\[[^]]+\]: call GetStatus )" "\n"));
  EXPECT_EQ(ReadFile(dir + "/zezed_perf.log"), "");
  EXPECT_EQ(ReadFile(dir + "/zezed_entity.log"), "");
  corelib::log::Finish();
}

}  // namespace
}  // namespace client::daemon::config
