/*
 * Keeps the process-wide table of named logger sets and connects the global handles to the default
 * one. The first use of state() builds the default set under the empty name; Init then configures
 * a set, adding it if the name is new, and Finish closes them all and starts again with a fresh
 * default set. LoggerHandle and DefaultMember do not search the table: they resolve to the set
 * made first, which lives as long as the process.
 */
#include "corelib/log/log.h"

#include <array>
#include <shared_mutex>

#include "corelib/log/structured.h"

namespace corelib::log {

namespace {

// The structured members and the set share one switch, so storing to logDBEnabled later reaches
// both. The members must get their copy before the pointer is moved into the set.
std::shared_ptr<Logger> newLoggerSet(std::string name, std::shared_ptr<std::atomic<bool>> enabled) {
  auto set = std::make_shared<Logger>();
  set->name = std::move(name);
  set->R = newLogger("rlog");
  set->A = newLogger("alog");
  set->P = newLogger("plog");
  set->E = newLogger("elog");
  StructuredMembers m = newStructuredMembers(enabled);
  set->Write = m.Write;
  set->Find = m.Find;
  set->ComplexFind = m.ComplexFind;
  set->PivotFind = m.PivotFind;
  set->ComplexPivotFind = m.ComplexPivotFind;
  set->Count = m.Count;
  set->ComplexCount = m.ComplexCount;
  set->logDBEnabled = std::move(enabled);
  return set;
}

struct State {
  State() : defaultLogDBEnabled(std::make_shared<std::atomic<bool>>(false)) {
    auto set = newLoggerSet("", defaultLogDBEnabled);
    loggers.emplace("", set);
    bound = {set->R, set->A, set->P, set->E};
    structured = set;
  }

  // Guards the loggers map. bound and structured do not change after the constructor, so the
  // handles read them without it.
  std::shared_mutex loggerLock;
  std::map<std::string, std::shared_ptr<Logger>> loggers;
  std::shared_ptr<std::atomic<bool>> defaultLogDBEnabled;
  // What R, A, P and E refer to; bound once and never destroyed.
  std::array<std::shared_ptr<QMXLogger>, 4> bound;
  // The first default set, whose structured members Write, Find, ... are.
  std::shared_ptr<Logger> structured;
};

// Never destroyed: loggers stay usable from other files' static destructors
// and from threads still running while the process ends.
State& state() {
  // Built on first use, so a call from another file's static constructor works even before
  // kStarted is initialised; the language runs this once even with several threads.
  static State* s = new State();
  return *s;
}

// The default set and its directory exist from process start on.
[[maybe_unused]] const bool kStarted = (state(), true);

}  // namespace

void Logger::finish() {
  A->finish();
  E->finish();
  P->finish();
  R->finish();
}

// Holds the lock exclusively throughout, so two calls cannot mix their settings. A known set is
// configured in place, and whoever holds it sees the change. The first logger that fails ends the
// call: a new set is then not registered, while a known one keeps what was already applied.
Result<void> Init(const LoggerConfig& config) {
  State& s = state();
  std::unique_lock lk(s.loggerLock);
  std::shared_ptr<Logger> set;
  auto it = s.loggers.find(config.LoggerName);
  if (it != s.loggers.end()) {
    set = it->second;
  } else {
    set = newLoggerSet(config.LoggerName, std::make_shared<std::atomic<bool>>(config.StructuredEnable));
  }
  // Repeats the starting value for a new set; for a known one this is what applies the setting.
  set->logDBEnabled->store(config.StructuredEnable);

  // The settings every logger of the set has; each adds its own below.
  auto base = [&](const auto& x) {
    logConf c;
    c.LogFile = x.LogFile;
    c.ReportCaller = x.ReportCaller;
    c.DisableTimestamp = x.DisableTimestamp;
    c.TimestampFormat = x.TimestampFormat;
    c.MaxRotateFileNum = config.MaxRotateFileNum;
    c.MaxLogFileSize = config.MaxLogFileSize;
    c.LogPrefix = config.LogPrefix;
    return c;
  };
  {
    logConf c = base(config.Aconf);
    c.FileLogLevel = config.Aconf.LogLevel;
    c.FileLogFormat = config.Aconf.LogFormat;
    c.Color = config.Aconf.Color;
    if (auto r = set->A->init(c); !r.has_value()) return r;
  }
  {
    logConf c = base(config.Econf);
    // Only the level is added; format and colour keep the defaults of logConf.
    c.FileLogLevel = config.Econf.LogLevel;
    if (auto r = set->E->init(c); !r.has_value()) return r;
  }
  {
    logConf c = base(config.Pconf);
    c.FileLogLevel = config.Pconf.LogLevel;
    c.FileLogFormat = config.Pconf.LogFormat;
    if (auto r = set->P->init(c); !r.has_value()) return r;
  }
  {
    const RlogConf& rc = config.Rconf;
    logConf c = base(rc);
    c.FileLogLevel = rc.FileLogLevel;
    c.StdLogLevel = rc.StdLogLevel;
    c.FileLogFormat = rc.FileLogFormat;
    c.StdLogFormat = rc.StdLogFormat;
    c.Color = rc.Color;
    if (auto r = set->R->init(c); !r.has_value()) return r;
  }
  s.loggers[config.LoggerName] = set;
  return Ok();
}

// Named sets are gone afterwards, while the empty name is still found. The fresh default set
// reuses defaultLogDBEnabled, so a later Init of the empty name also flips the switch of the first
// set. The old sets leave the map with fresh, which is destroyed before the lock is released.
void Finish() {
  State& s = state();
  std::unique_lock lk(s.loggerLock);
  for (auto& [name, set] : s.loggers) set->finish();
  s.defaultLogDBEnabled->store(false);
  std::map<std::string, std::shared_ptr<Logger>> fresh;
  fresh.emplace("", newLoggerSet("", s.defaultLogDBEnabled));
  s.loggers.swap(fresh);
}

bool HasLoggerSet(const std::string& name) {
  State& s = state();
  std::shared_lock lk(s.loggerLock);
  return s.loggers.count(name) != 0;
}

// The caller shares ownership of the switch, so it stays valid after Finish drops the set. An
// unknown name gives null.
std::shared_ptr<std::atomic<bool>> LoggerSetSwitch(const std::string& name) {
  State& s = state();
  std::shared_lock lk(s.loggerLock);
  auto it = s.loggers.find(name);
  if (it == s.loggers.end()) return nullptr;
  return it->second->logDBEnabled;
}

template <typename I>
I& DefaultMember<I>::get() const {
  const Logger& set = *state().structured;
  // The order must match the slot numbers: the cast from void* is not checked, so a wrong slot
  // would treat one type as another.
  void* members[] = {set.Write.get(),     set.Find.get(),  set.ComplexFind.get(), set.PivotFind.get(),
                     set.ComplexPivotFind.get(), set.Count.get(), set.ComplexCount.get()};
  return *static_cast<I*>(members[slot_]);
}

// get() is defined in this source file, so each interface type needs its instantiation here for
// other files to link.
template class DefaultMember<QMXStructuredWriter>;
template class DefaultMember<QMXStructuredFinder>;
template class DefaultMember<QMXStructuredComplexFinder>;
template class DefaultMember<QMXStructuredPivotFinder>;
template class DefaultMember<QMXStructuredComplexPivotFinder>;
template class DefaultMember<QMXStructuredCounter>;
template class DefaultMember<QMXStructuredComplexCounter>;

// The numbers behind id_ must follow the order of bound: R, A, P, E.
QMXLogger& LoggerHandle::get() const { return *state().bound[static_cast<int>(id_)]; }

bool LoggerHandle::levelEnabled(Level level) const { return get().levelEnabled(level); }

void LoggerHandle::writeEntry(Level level, std::string_view message, const std::source_location& loc) const {
  get().writeEntry(level, message, loc);
}

}  // namespace corelib::log
