/*
 * Builds one logger configuration from constants alone, so repeated calls give equal values and
 * nothing takes effect until Init receives the result.
 */
#include "client/daemon/config/log_settings.h"

#include <string>

namespace client::daemon::config {

corelib::log::LoggerConfig DaemonLoggerConfig() {
  const std::string dir = kDaemonLogDir;
  corelib::log::LoggerConfig c;
  c.LoggerName = "";
  c.Aconf.LogFile = dir + "/zezed_api.log";
  c.Aconf.LogLevel = "debug";
  c.Pconf.LogFile = dir + "/zezed_perf.log";
  c.Pconf.LogLevel = "debug";
  c.Econf.LogFile = dir + "/zezed_entity.log";
  c.Econf.LogLevel = "debug";
  c.Rconf.LogFile = dir + "/zezed_runtime.log";
  c.Rconf.FileLogLevel = "debug";
  c.Rconf.StdLogLevel = "debug";
  c.StructuredEnable = false;
  // With the live file, one log can reach about 101 x 10 MiB = 1010 MiB.
  c.MaxRotateFileNum = 100;
  c.MaxLogFileSize = 10485760;
  c.LogPrefix = "zezed";
  return c;
}

}  // namespace client::daemon::config
