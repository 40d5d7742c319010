// The process-wide logs: R (runtime), A (API), P (performance) and E
// (entity). They can be used from any thread at any time: from static
// initialisation on (what R writes before Init goes to
// /var/log/qmx/QMXLogger_rlog.log at level info) until the process ends
// (after Finish every call is ignored).
//
//   corelib::log::R.Debugf("CreateVDev >>>, [{}]", name);
//   corelib::log::A.Errorf("call {} failed: {}", method, err);
//   corelib::log::R.Info("KELM Client Daemon starting...");
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corelib/base/err.h"
#include "corelib/log/level.h"
#include "corelib/log/level_ops.h"
#include "corelib/log/logger.h"

namespace corelib::log {

struct AlogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  std::string LogFormat;
  std::string StdLogFormat;  // never read: the API log has no standard output
  bool DisableTimestamp = false;
  std::string TimestampFormat;
  bool Color = false;
};

struct PlogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  std::string LogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
};

// The entity log is always JSON.
struct ElogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
};

struct RlogConf {
  std::string LogFile;
  std::string FileLogLevel;
  std::string StdLogLevel;
  bool ReportCaller = false;
  std::string FileLogFormat;  // "standard", "json" or empty
  std::string StdLogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;  // empty: RFC 3339; otherwise a strftime(3) layout
  bool Color = false;
};

struct LoggerConfig {
  std::string LoggerName;  // empty: the default set behind R, A, P and E
  AlogConf Aconf;
  PlogConf Pconf;
  ElogConf Econf;
  RlogConf Rconf;
  bool StructuredEnable = false;
  int64_t MaxRotateFileNum = 0;
  int64_t MaxLogFileSize = 0;  // bytes; 0: no limit
  std::string LogPrefix;
};

// The structured members (corelib/log/structured.h).
class QMXStructuredWriter;
class QMXStructuredFinder;
class QMXStructuredComplexFinder;
class QMXStructuredPivotFinder;
class QMXStructuredComplexPivotFinder;
class QMXStructuredCounter;
class QMXStructuredComplexCounter;

// One logger set.
struct Logger {
  std::string name;
  std::shared_ptr<QMXLogger> R;
  std::shared_ptr<QMXLogger> A;
  std::shared_ptr<QMXLogger> P;
  std::shared_ptr<QMXLogger> E;
  std::shared_ptr<QMXStructuredWriter> Write;
  std::shared_ptr<QMXStructuredFinder> Find;
  std::shared_ptr<QMXStructuredComplexFinder> ComplexFind;
  std::shared_ptr<QMXStructuredPivotFinder> PivotFind;
  std::shared_ptr<QMXStructuredComplexPivotFinder> ComplexPivotFind;
  std::shared_ptr<QMXStructuredCounter> Count;
  std::shared_ptr<QMXStructuredComplexCounter> ComplexCount;
  // The structured members' switch, shared by all seven.
  std::shared_ptr<std::atomic<bool>> logDBEnabled;

  // finish of A, E, P and R, in that order.
  void finish();
};

// Configures the set named config.LoggerName, creating it when unknown.
// Returns the first failing logger's error unchanged; loggers configured
// before it stay configured.
Result<void> Init(const LoggerConfig& config);

// Finishes every set and starts over with a fresh default set. R, A, P and
// E keep referring to the finished loggers, so later calls are ignored.
void Finish();

enum class LoggerId : int { R = 0, A = 1, P = 2, E = 3 };

// A process-wide logger. Constant-initialised, so it is usable in static
// initialisers and destructors of other files.
class LoggerHandle final : public LevelOps<LoggerHandle> {
 public:
  constexpr explicit LoggerHandle(LoggerId id) : id_(id) {}

  bool levelEnabled(Level level) const;
  void writeEntry(Level level, std::string_view message, const std::source_location& loc) const;
  // The logger behind this handle (for package tests).
  QMXLogger& get() const;

 private:
  LoggerId id_;
};

inline constexpr LoggerHandle R{LoggerId::R};
inline constexpr LoggerHandle A{LoggerId::A};
inline constexpr LoggerHandle P{LoggerId::P};
inline constexpr LoggerHandle E{LoggerId::E};

// Whether a set of this name is in the registry (for tests).
bool HasLoggerSet(const std::string& name);
// The structured switch of the set of this name, if it is in the registry
// (for tests).
std::shared_ptr<std::atomic<bool>> LoggerSetSwitch(const std::string& name);

}  // namespace corelib::log
