/*
 * Builds loggers and carries each entry from the level check to its outputs. newLogger sets the
 * defaults, init reshapes them through the Locked setters, and writeEntry prepares an entry under
 * mutex_, writes the file outside it and then feeds the standard outputs. Once a logger is shared,
 * its back ends are created and destroyed only with life_ held exclusively, so a shared holder can
 * rely on the pointers. Whatever changes a level must call refreshEnabledLocked, because
 * levelEnabled reads only the cached maximum. A null fileLogger_ marks a finished logger.
 */
#include "corelib/log/logger.h"

#include "corelib/log/file_writer.h"
#include "corelib/log/formatter.h"
#include "corelib/log/rotate.h"

namespace corelib::log {

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The default kind prefers readers, and glibc lets waiting writers go first only with the
  // nonrecursive kind. The price is that a thread already holding the lock shared can deadlock if
  // it asks again while a writer waits.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&rw_); }
void WriterFirstLock::lock() { pthread_rwlock_wrlock(&rw_); }
void WriterFirstLock::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterFirstLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

std::string spliceDefaultLogfile(std::string_view name) {
  return fmt::format("/var/log/qmx/QMXLogger_{}.log", name);
}

logger::logger(std::string name, std::string defaultFile)
    : name_(std::move(name)), defaultFile_(std::move(defaultFile)) {}

std::shared_ptr<logger> newLogger(std::string_view name) {
  return newLogger(name, spliceDefaultLogfile(name));
}

// Starts from the standard format at level info and then adjusts by name: "alog" logs from debug,
// "elog" uses JSON, and "plog" reports the caller and starts at warning. Other names, "rlog"
// included, keep the starting values. No logger has standard outputs until init.
std::shared_ptr<logger> newLogger(std::string_view name, const std::string& defaultFile) {
  auto l = std::make_shared<logger>(std::string(name), defaultFile);
  std::shared_ptr<Writer> out;
  auto w = newFileWriter(defaultFile);
  // Without its directory the logger keeps the path; each entry then reports
  // the failed open on standard error.
  if (w.has_value()) {
    out = *w;
  } else {
    out = std::make_shared<logFileWriter>(logDirOf(defaultFile), defaultFile);
  }
  l->fileLogger_ = std::make_unique<BackendLogger>(
      std::move(out), getStandardFormatter("", std::string(name), false, false, ""), logLevelInfo);
  if (name == "alog") {
    l->fileLogger_->SetLevel(logLevelDebug);
  } else if (name == "elog") {
    l->fileLogger_->SetFormatter(getJSONFormatter("QMXLogger", "elog", true, ""));
  } else if (name == "plog") {
    l->fileLogger_->SetReportCaller(true);
    l->fileLogger_->SetLevel(logLevelWarning);
  }
  // enabledMax_ starts at -1, which filters out calls, so the level chosen above takes effect only
  // with this refresh.
  std::lock_guard lk(l->mutex_);
  l->refreshEnabledLocked();
  return l;
}

// Caches the more verbose of the two levels. With the file at warning and the standard outputs at
// debug the result is debug: a debug call passes levelEnabled, and writeEntry then skips the file.
// Without any back end the result is -1. The caller holds mutex_, so that two level changes cannot
// store their results in the wrong order.
void logger::refreshEnabledLocked() {
  int max = -1;
  if (fileLogger_) max = fileLogger_->GetLevel();
  if (MultiOutput_ && stdLogger_) max = std::max<int>(max, stdLogger_->GetLevel());
  enabledMax_.store(max, std::memory_order_relaxed);
}

// Takes no lock, so that disabled calls stay cheap. A value that is briefly out of date is
// tolerable, as writeEntry checks the back ends and their levels again.
bool logger::levelEnabled(Level level) const {
  return static_cast<int>(level) <= enabledMax_.load(std::memory_order_relaxed);
}

bool logger::finished() const {
  std::shared_lock life(life_);
  return !fileLogger_;
}

// Holds life_ shared until the outputs are done, which keeps finish and init from replacing a back
// end in mid-entry. mutex_ covers only the commit and the standard outputs, so a slow file write
// does not hold up other threads' commits.
void logger::writeEntry(Level level, std::string_view message, const std::source_location& loc) const {
  std::shared_lock life(life_);
  if (!fileLogger_) return;
  // One buffer per thread: it still holds this entry's text after mutex_ is released, when other
  // threads may already be preparing theirs.
  thread_local std::string buf;
  bool write = false;
  if (fileLogger_->IsLevelEnabled(level)) {
    auto pending = fileLogger_->Begin(level, message, &loc, std::chrono::system_clock::now(), buf);
    std::lock_guard lk(mutex_);
    write = fileLogger_->Commit(pending);
    // Entered before mutex_ is released, so no other entry can commit between this one's commit
    // and its Enter. Leave follows once the text has been handed to the output.
    if (write) fileLogger_->gate().Enter();
  }
  if (write) {
    BackendLogger::Emit(fileLogger_->output(), buf);
    fileLogger_->gate().Leave();
  }
  if (MultiOutput_ && stdLogger_ && stdLogger_->IsLevelEnabled(level)) {
    // Its own entry with its own time stamp, after the file has the line.
    std::lock_guard lk(mutex_);
    stdLogger_->Log(level, message, &loc);
  }
  // Applies even if no output accepted the level. The exit function is copied while life_ is held,
  // because finish may destroy fileLogger_ right after the unlock. The unlock itself must come
  // before the call: an exit handler that finishes this logger would otherwise wait for this
  // thread's own shared hold.
  if (level == logLevelFatal) {
    ExitFunc exit = fileLogger_->exitFunc();
    life.unlock();
    exit(1);
    // Reached when a replaced exit function returns, as one set through setExitFunc may.
    return;
  }
  // The entry has been written by now; the exception carries the bare message, without prefix or
  // time stamp.
  if (level == logLevelPanic) {
    life.unlock();
    throw PanicError(std::string(message), level, std::chrono::system_clock::now());
  }
}

// Waits for running entries, then drops the back ends for good, since init does not rebuild them.
// Calling it again changes nothing. Timed level changes are not stopped here; they find no back
// end when they wake.
void logger::finish() {
  std::unique_lock life(life_);
  std::lock_guard lk(mutex_);
  name_.clear();
  MultiOutput_ = false;
  stdLogger_.reset();
  fileLogger_.reset();
  rotateHook_.reset();
  refreshEnabledLocked();
}

void logger::setExitFunc(ExitFunc f) {
  std::unique_lock life(life_);
  if (fileLogger_) fileLogger_->SetExitFunc(f);
  if (stdLogger_) stdLogger_->SetExitFunc(f);
}

// Applies the settings step by step and returns at the first error without undoing earlier steps:
// with FileLogFormat "xml", the log file and level are already changed when it fails. Empty
// strings leave a setting as it is. On a finished logger it succeeds and does nothing.
Result<void> logger::init(const logConf& conf) {
  std::unique_lock life(life_);
  std::lock_guard lk(mutex_);
  if (!fileLogger_) return Ok();
  const std::string& layout = conf.TimestampFormat;  // empty already means RFC 3339
  if (name_ == "rlog") {
    // Comes first because the format and level steps below need stdLogger_. It builds a new one on
    // each init, so an empty StdLogLevel means info again, not the level of an earlier init.
    setMultiOutputLocked();
    if (!conf.StdLogFormat.empty()) {
      auto r = setStdLogFormatterLocked(conf.StdLogFormat, conf.LogPrefix, conf.Color, conf.DisableTimestamp,
                                        layout);
      if (!r.has_value()) return r;
    }
    if (!conf.StdLogLevel.empty()) {
      auto r = setStdLogLevelLocked(conf.StdLogLevel);
      if (!r.has_value()) return r;
    }
  }
  if (!conf.LogFile.empty()) {
    auto r = setLogFileLocked(conf.LogFile);
    if (!r.has_value()) return r;
  }
  if (!conf.FileLogLevel.empty()) {
    auto r = setFileLogLevelLocked(conf.FileLogLevel);
    if (!r.has_value()) return r;
  }
  // A given format takes the prefix along with it. Without one, a prefix alone still needs a new
  // formatter, and setLogPrefixLocked picks the kind that suits the logger's name.
  if (!conf.FileLogFormat.empty()) {
    auto r = setFileLogFormatterLocked(conf.FileLogFormat, conf.LogPrefix, conf.DisableTimestamp, layout);
    if (!r.has_value()) return r;
  } else if (!conf.LogPrefix.empty()) {
    setLogPrefixLocked(conf.LogPrefix, conf.Color, conf.DisableTimestamp, conf.TimestampFormat);
  }
  if (conf.MaxLogFileSize != 0 || conf.MaxRotateFileNum != 0) {
    auto r = setLogRotateLocked(conf.LogFile.empty() ? defaultFile_ : conf.LogFile, conf.MaxRotateFileNum,
                                conf.MaxLogFileSize, defaultLoggerFileMode);
    if (!r.has_value()) return r;
  }
  // Not conditional, unlike the steps above: ReportCaller = false also switches off the caller
  // report that newLogger turns on for "plog".
  setCallerReportLocked(conf.ReportCaller);
  return Ok();
}

void logger::setMultiOutputLocked() {
  // The back end's own output is discarded; the two hooks do the writing. That splits entries by
  // level: warning and more severe go to descriptor 2, the rest to descriptor 1.
  stdLogger_ = std::make_unique<BackendLogger>(std::make_shared<DiscardWriter>(),
                                               getStandardFormatter("QMXLogger", name_, true, false, ""),
                                               logLevelInfo);
  // Carries over an exit function set earlier, since setExitFunc reaches only the back ends that
  // exist when it is called.
  if (fileLogger_) stdLogger_->SetExitFunc(fileLogger_->exitFunc());
  stdLogger_->AddHook(std::make_shared<WriterHook>(
      std::make_shared<FdWriter>(2),
      std::vector<Level>{logLevelPanic, logLevelFatal, logLevelError, logLevelWarning}));
  stdLogger_->AddHook(std::make_shared<WriterHook>(
      std::make_shared<FdWriter>(1), std::vector<Level>{logLevelDebug, logLevelInfo, logLevelTrace}));
  MultiOutput_ = true;
  refreshEnabledLocked();
}

// Opens the new file first, so a failure leaves the old output in use. Swapping the output needs
// life_ held exclusively, as init does, because writeEntry writes to it without mutex_.
Result<void> logger::setLogFileLocked(const std::string& logFile) {
  auto w = newFileWriter(logFile);
  if (!w.has_value()) return Fail(w.error());
  fileLogger_->SetOutput(*w);
  return Ok();
}

Result<void> logger::setFileLogLevelLocked(std::string_view level) {
  auto lv = ParseLevel(level);
  if (!lv.has_value()) return Fail(lv.error());
  fileLogger_->SetLevel(*lv);
  // Without this, going from info to debug would have no effect: levelEnabled would go on
  // rejecting debug calls.
  refreshEnabledLocked();
  return Ok();
}

// Unlike the formatter setter, this fails when there are no standard outputs, so callers learn
// that the level was not applied. An unknown level name is reported first.
Result<void> logger::setStdLogLevelLocked(std::string_view level) {
  auto lv = ParseLevel(level);
  if (!lv.has_value()) return Fail(lv.error());
  if (!MultiOutput_ || !stdLogger_) {
    return Fail(Err("no valid std logger, please enable multi output first "));
  }
  stdLogger_->SetLevel(*lv);
  refreshEnabledLocked();
  return Ok();
}

Result<void> logger::setFileLogLevel(std::string_view level, std::chrono::nanoseconds duration) {
  return setLevelTimed(false, level, duration);
}

Result<void> logger::setStdLogLevel(std::string_view level, std::chrono::nanoseconds duration) {
  return setLevelTimed(true, level, duration);
}

// Changes one level and, for a nonzero duration, schedules the change back. life_ is only taken
// shared, since the back ends stay and just a level changes; mutex_ keeps reading the previous
// level and setting the new one together.
Result<void> logger::setLevelTimed(bool std_out, std::string_view level, std::chrono::nanoseconds duration) {
  Level previous;
  {
    std::shared_lock life(life_);
    std::lock_guard lk(mutex_);
    if (!fileLogger_) return Ok();
    BackendLogger* target = std_out ? stdLogger_.get() : fileLogger_.get();
    // The fallback to info is never restored: in the cases that use it, setStdLogLevelLocked fails
    // and the function returns.
    previous = target != nullptr && (!std_out || MultiOutput_) ? target->GetLevel() : logLevelInfo;
    auto r = std_out ? setStdLogLevelLocked(level) : setFileLogLevelLocked(level);
    if (!r.has_value()) return r;
  }
  if (duration.count() == 0) return Ok();
  const char* what = std_out ? "std" : "file";
  std::string text = DurationString(duration);
  // Must stay outside the block above, because logging takes life_ and mutex_ again and neither
  // may be taken twice by one thread. The notice is subject to the new level, so a file just set
  // to error does not get it.
  Infof("{} log level temporarily changed to [{}], duration is [{}]", what, level, text);
  // A task of this logger: its end joins it, so it never outlives what it
  // changes back, and a long duration leaves no thread behind.
  timed_.Spawn(
      [this, std_out, previous, duration, what, text](std::stop_token st) {
        // A sleep cut short by the stop request ends the task without touching the level, so a
        // logger being destroyed need not wait out the duration.
        if (!corelib::task::Clock::Real()->Sleep(duration, st)) return;
        {
          std::shared_lock life(life_);
          std::lock_guard lk(mutex_);
          BackendLogger* target = std_out ? stdLogger_.get() : fileLogger_.get();
          // The logger was finished during the sleep, so there is no level left to restore.
          if (target == nullptr) return;
          target->SetLevel(previous);
          refreshEnabledLocked();
        }
        Infof("{} log level changed back to [{}] after duration [{}]", what, LevelName(previous), text);
      },
      "kelm-log-level");
  return Ok();
}

void logger::setLogPrefixLocked(const std::string& prefix, bool color, bool disableTimestamp,
                                const std::string& timestampFormat) {
  // Keeps the entity log in JSON when only a prefix is configured. Mind the flag: the JSON
  // formatter takes "timestamp on", the standard one "timestamp off", hence the negation here
  // alone. Colour goes to the standard outputs only.
  if (name_ == "elog") {
    fileLogger_->SetFormatter(getJSONFormatter(prefix, name_, !disableTimestamp, timestampFormat));
  } else {
    fileLogger_->SetFormatter(getStandardFormatter(prefix, name_, false, disableTimestamp, timestampFormat));
  }
  if (MultiOutput_ && stdLogger_) {
    stdLogger_->SetFormatter(getStandardFormatter(prefix, name_, color, disableTimestamp, timestampFormat));
  }
}

namespace {
const Err& ErrUnknownFormatter() {
  // Allocated once and never deleted, so it can still be used by loggers configured while static
  // objects are being destroyed.
  static const Err* e = new Err("unknown formatter type, supported < standard | json >");
  return *e;
}
}  // namespace

// The names must match exactly, in lower case. An empty one would fail as well, which is why init
// tests for it first. On failure the current formatter stays.
Result<void> logger::setFileLogFormatterLocked(const std::string& logFormat, const std::string& logPrefix,
                                               bool disableTimestamp, const std::string& timestampFormat) {
  if (logFormat == "json") {
    fileLogger_->SetFormatter(getJSONFormatter(logPrefix, name_, !disableTimestamp, timestampFormat));
  } else if (logFormat == "standard") {
    fileLogger_->SetFormatter(getStandardFormatter(logPrefix, name_, false, disableTimestamp, timestampFormat));
  } else {
    return Fail(ErrUnknownFormatter());
  }
  return Ok();
}

Result<void> logger::setStdLogFormatterLocked(const std::string& logFormat, const std::string& logPrefix,
                                              bool color, bool disableTimestamp,
                                              const std::string& timestampFormat) {
  if (!stdLogger_) return Ok();
  if (logFormat == "json") {
    stdLogger_->SetFormatter(getJSONFormatter(logPrefix, name_, !disableTimestamp, timestampFormat));
  } else if (logFormat == "standard") {
    stdLogger_->SetFormatter(getStandardFormatter(logPrefix, name_, color, disableTimestamp, timestampFormat));
  } else {
    return Fail(ErrUnknownFormatter());
  }
  return Ok();
}

void logger::setCallerReportLocked(bool reportCaller) {
  fileLogger_->SetReportCaller(reportCaller);
  if (MultiOutput_ && stdLogger_) stdLogger_->SetReportCaller(reportCaller);
}

Result<void> logger::setLogRotateLocked(const std::string& logFile, int64_t maxFileNum, int64_t maxFileSize,
                                        mode_t fileMode) {
  RotateConf conf;
  conf.FilePath = logFile;
  conf.MaxRotateFileNum = maxFileNum;
  conf.MaxLogFileSize = maxFileSize;
  conf.Mode = fileMode;
  // The new hook is made before the old one is removed, so a failure keeps the existing rotation.
  // RemoveHook needs the old pointer and must run before rotateHook_ is overwritten.
  auto h = newRotateHook(std::move(conf));
  if (!h.has_value()) return Fail(h.error());
  if (rotateHook_) fileLogger_->RemoveHook(rotateHook_);
  rotateHook_ = *h;
  fileLogger_->AddHook(rotateHook_);
  return Ok();
}

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64_t directly would overflow. Adding 1 first gives
  // 9223372036854775807, and the 1 added back in unsigned arithmetic gives the right
  // 9223372036854775808.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto frac = [](uint64_t v, int digits) {
    // v has `digits` decimal places; trailing zeros and a bare point drop.
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string whole = std::to_string(v / scale);
    // The padding keeps leading zeros: for v = 1005 and 3 digits the remainder 5 becomes "005" and
    // the result "1.005", not "1.5".
    std::string part = fmt::format("{:0{}}", v % scale, digits);
    while (!part.empty() && part.back() == '0') part.pop_back();
    if (!part.empty()) whole.append(".").append(part);
    return whole;
  };
  // Below one second a single unit is used: 1500 ns gives "1.5µs" and 300000000 ns gives "300ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = fmt::format("{}\u00b5s", frac(u, 3));
    } else {
      out = fmt::format("{}ms", frac(u, 6));
    }
  } else {
    // Splits off the seconds with their fraction, then the minutes and hours. 3723.5 seconds leave
    // 3.5 seconds and 62 minutes, so "1h2m3.5s". Smaller units are printed even when zero, as in
    // "2m0s" for 120 seconds.
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string secs = frac(secs_ns, 9);
    uint64_t h = mins / 60;
    mins %= 60;
    if (h > 0) {
      out = fmt::format("{}h{}m{}s", h, mins, secs);
    } else if (mins > 0) {
      out = fmt::format("{}m{}s", mins, secs);
    } else {
      out = fmt::format("{}s", secs);
    }
  }
  return fmt::format("{}{}", neg ? "-" : "", out);
}

}  // namespace corelib::log
