// The levelled back end under each logger: a level, an output, a formatter,
// hooks per level, an exit function and a caller flag. It does no locking of
// its own except for the level; its owner serialises every entry.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/log/level.h"

namespace corelib::log {

class BackendLogger;

struct Entry {
  const BackendLogger* logger = nullptr;
  std::chrono::system_clock::time_point time;
  Level level = logLevelInfo;
  std::string_view message;
  // Set only when the back end records callers.
  const std::source_location* caller = nullptr;
  // The entry as the back end's formatter renders it, when that succeeded;
  // hooks that need the bytes use these instead of formatting again.
  const std::string* formatted = nullptr;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends one formatted entry to out.
  virtual Result<void> Format(const Entry& entry, std::string& out) const = 0;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Result<void> Fire(const Entry& entry) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Writes everything to a descriptor it does not own (standard outputs).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

// Swallows everything.
class DiscardWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
};

// Writes the formatted entry to a writer for the given levels.
class WriterHook final : public Hook {
 public:
  WriterHook(std::shared_ptr<Writer> writer, std::vector<Level> levels)
      : writer_(std::move(writer)), levels_(std::move(levels)) {}
  std::vector<Level> Levels() const override { return levels_; }
  Result<void> Fire(const Entry& entry) override;

 private:
  std::shared_ptr<Writer> writer_;
  std::vector<Level> levels_;
  std::string buf_;
};

// What Panic and Panicf throw once every output was written.
class PanicError : public std::runtime_error {
 public:
  PanicError(std::string message, Level level, std::chrono::system_clock::time_point time)
      : std::runtime_error(message), level_(level), time_(time) {}
  Level level() const { return level_; }
  std::chrono::system_clock::time_point time() const { return time_; }

 private:
  Level level_;
  std::chrono::system_clock::time_point time_;
};

// Counts file writes that were admitted but are still in progress, so that a
// rotation can wait for them and every line lands in the file it was counted
// for.
class WriteGate {
 public:
  void Enter() { inflight_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() {
    if (inflight_.fetch_sub(1, std::memory_order_release) == 1) inflight_.notify_all();
  }
  void WaitIdle() {
    for (int n = inflight_.load(std::memory_order_acquire); n != 0; n = inflight_.load(std::memory_order_acquire)) {
      inflight_.wait(n, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<int> inflight_{0};
};

using ExitFunc = std::function<void(int)>;

// Ends the process without running static destructors while other threads
// may still be logging.
void ExitProcess(int code);

class BackendLogger {
 public:
  BackendLogger(std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter, Level level);

  void SetOutput(std::shared_ptr<Writer> out) {
    out_ = std::move(out);
    discard_ = dynamic_cast<DiscardWriter*>(out_.get()) != nullptr;
  }
  void SetFormatter(std::shared_ptr<Formatter> f) { formatter_ = std::move(f); }
  const Formatter& formatter() const { return *formatter_; }
  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level l) const { return static_cast<int>(l) <= level_.load(std::memory_order_relaxed); }
  void SetReportCaller(bool on) { report_caller_ = on; }
  bool ReportCaller() const { return report_caller_; }
  void SetExitFunc(ExitFunc f) { exit_func_ = std::move(f); }
  const ExitFunc& exitFunc() const { return exit_func_; }
  void AddHook(std::shared_ptr<Hook> hook);
  void RemoveHook(const std::shared_ptr<Hook>& hook);

  // Writes one entry when its level is on: hooks filed for the level in the
  // order they were added (the first failure stops the rest), the formatter,
  // then one write to the output. Failures go to standard error.
  void Log(Level level, std::string_view message, const std::source_location* caller);
  void Log(Level level, std::string_view message, const std::source_location* caller,
           std::chrono::system_clock::time_point time);

  // Log in steps, so that only the hooks need the owner's lock: Begin
  // formats into out (it touches no state of the back end), Commit runs the
  // hooks and reports a failed formatting; when Commit returns true, Emit
  // writes out to output(), which stays valid while the owner keeps this
  // back end's output unchanged.
  struct Pending {
    Entry entry;
    std::optional<Err> format_error;
  };
  Pending Begin(Level level, std::string_view message, const std::source_location* caller,
                std::chrono::system_clock::time_point time, std::string& out) const;
  bool Commit(Pending& pending);
  Writer& output() const { return *out_; }
  static void Emit(Writer& w, std::string_view bytes);
  WriteGate& gate() const { return *gate_; }

 private:
  std::shared_ptr<Writer> out_;
  bool discard_ = false;  // out_ drops everything: no write needed
  std::shared_ptr<Formatter> formatter_;
  std::array<std::vector<std::shared_ptr<Hook>>, kLevelCount> hooks_;
  ExitFunc exit_func_ = &ExitProcess;
  bool report_caller_ = false;
  std::atomic<int> level_;
  std::string buf_;
  std::unique_ptr<WriteGate> gate_ = std::make_unique<WriteGate>();
};

// One line on standard error, written in one call.
void ReportFailure(std::string_view what, std::string_view message);

}  // namespace corelib::log
