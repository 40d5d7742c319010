// One logger: a file back end and, for the runtime log, the standard
// outputs. Hooks, formatting and the standard outputs of an entry run under
// the logger's lock; the file write itself runs after it, under the file
// writer's own lock only. Init and finish wait for every entry in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <pthread.h>
#include <string>

#include "corelib/base/err.h"
#include "corelib/log/backend.h"
#include "corelib/log/level_ops.h"
#include "corelib/task/task.h"

namespace corelib::log {

// A reader/writer lock that lets a waiting writer in before new readers, so
// init and finish are not starved by threads that log without pause. Not
// recursive for readers.
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// The flattened settings of one logger.
struct logConf {
  std::string LogFile;
  std::string FileLogLevel;
  std::string StdLogLevel;
  bool ReportCaller = false;
  std::string FileLogFormat;
  std::string StdLogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
  bool Color = false;
  int64_t MaxRotateFileNum = 0;
  int64_t MaxLogFileSize = 0;
  std::string LogPrefix;
};

class QMXLogger : public LevelOps<QMXLogger> {
 public:
  virtual ~QMXLogger() = default;

  // What the call operations of LevelOps build on.
  virtual bool levelEnabled(Level level) const = 0;
  virtual void writeEntry(Level level, std::string_view message, const std::source_location& loc) const = 0;

  virtual void finish() = 0;
  virtual Result<void> init(const logConf& conf) = 0;
  // A duration of zero changes the level for good.
  virtual Result<void> setFileLogLevel(std::string_view level, std::chrono::nanoseconds duration) = 0;
  virtual Result<void> setStdLogLevel(std::string_view level, std::chrono::nanoseconds duration) = 0;
};

// "/var/log/qmx/QMXLogger_<name>.log"
std::string spliceDefaultLogfile(std::string_view name);

class logger final : public QMXLogger, public std::enable_shared_from_this<logger> {
 public:
  // Use newLogger.
  logger(std::string name, std::string defaultFile);

  bool levelEnabled(Level level) const override;
  void writeEntry(Level level, std::string_view message, const std::source_location& loc) const override;

  void finish() override;
  Result<void> init(const logConf& conf) override;
  Result<void> setFileLogLevel(std::string_view level, std::chrono::nanoseconds duration) override;
  Result<void> setStdLogLevel(std::string_view level, std::chrono::nanoseconds duration) override;

  // For tests: the exit function of both back ends (Fatal uses it).
  void setExitFunc(ExitFunc f);
  const std::string& name() const { return name_; }
  bool finished() const;

 private:
  friend std::shared_ptr<logger> newLogger(std::string_view name, const std::string& defaultFile);

  // Setters run inside init, under mutex_.
  void setMultiOutputLocked();
  Result<void> setLogFileLocked(const std::string& logFile);
  Result<void> setFileLogLevelLocked(std::string_view level);
  Result<void> setStdLogLevelLocked(std::string_view level);
  void setLogPrefixLocked(const std::string& prefix, bool color, bool disableTimestamp,
                          const std::string& timestampFormat);
  Result<void> setFileLogFormatterLocked(const std::string& logFormat, const std::string& logPrefix,
                                         bool disableTimestamp, const std::string& timestampFormat);
  Result<void> setStdLogFormatterLocked(const std::string& logFormat, const std::string& logPrefix, bool color,
                                        bool disableTimestamp, const std::string& timestampFormat);
  void setCallerReportLocked(bool reportCaller);
  Result<void> setLogRotateLocked(const std::string& logFile, int64_t maxFileNum, int64_t maxFileSize,
                                  mode_t fileMode);
  void refreshEnabledLocked();
  Result<void> setLevelTimed(bool std_out, std::string_view level, std::chrono::nanoseconds duration);

  // Shared by every entry for its whole run, exclusive for init and finish:
  // the back ends and their outputs change only under it.
  mutable WriterFirstLock life_;
  // Orders the entries: hooks (rotation), formatting, standard outputs.
  mutable std::mutex mutex_;
  std::string name_;
  bool MultiOutput_ = false;
  std::unique_ptr<BackendLogger> stdLogger_;
  std::unique_ptr<BackendLogger> fileLogger_;
  std::string defaultFile_;
  // The rotation hook of the last init; a later init replaces it rather than
  // rotating the file twice.
  std::shared_ptr<Hook> rotateHook_;
  // The highest level any output of this logger writes, -1 once finished; a
  // call above it returns before its message is built.
  std::atomic<int> enabledMax_{-1};
  // The changes back of temporary levels; last, so they are joined before
  // anything they touch goes.
  corelib::task::TaskRegistry timed_;
};

// A logger with the defaults of its name ("rlog", "alog", "plog", "elog"),
// writing to defaultFile (normally spliceDefaultLogfile(name)).
std::shared_ptr<logger> newLogger(std::string_view name, const std::string& defaultFile);
std::shared_ptr<logger> newLogger(std::string_view name);

// Go's duration text: "1.5s", "2m0s", "300ms".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace corelib::log
