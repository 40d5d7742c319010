/*
 * Renders a log entry once, offers it to the hooks of its level, then writes the same bytes to the
 * output. Log does this in one go; an owner that wants to lock only the hooks calls Begin, Commit
 * and Emit in that order. Failures are reported on standard error, not returned to the code that
 * logs.
 */
#include "corelib/log/backend.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace corelib::log {

namespace {
// write may take fewer bytes than asked, so the loop goes on from done; a call interrupted by a
// signal is simply repeated.
Result<size_t> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : "", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}
}  // namespace

Result<size_t> FdWriter::Write(std::string_view data) { return WriteAll(fd_, data); }

Result<void> WriterHook::Fire(const Entry& entry) {
  std::string_view bytes;
  if (entry.formatted != nullptr) {
    bytes = *entry.formatted;
  } else {
    // No ready bytes, so the entry is rendered here. Format appends, and buf_ still holds the
    // entry of an earlier call, so it must be cleared first.
    buf_.clear();
    auto f = entry.logger->formatter().Format(entry, buf_);
    if (!f.has_value()) return Fail(f.error());
    bytes = buf_;
  }
  auto w = writer_->Write(bytes);
  if (!w.has_value()) return Fail(w.error());
  return Ok();
}

void ExitProcess(int code) { std::_Exit(code); }

void ReportFailure(std::string_view what, std::string_view message) {
  std::string line;
  line.reserve(what.size() + message.size() + 2);
  line.append(what).append(" ").append(message).append("\n");
  (void)WriteAll(2, line);
}

BackendLogger::BackendLogger(std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter,
                             Level level)
    : formatter_(std::move(formatter)), level_(level) {
  SetOutput(std::move(out));
}

void BackendLogger::AddHook(std::shared_ptr<Hook> hook) {
  for (Level l : hook->Levels()) {
    int n = static_cast<int>(l);
    // A level outside the array is passed over, since n is used as its index.
    if (n >= 0 && n < kLevelCount) hooks_[n].push_back(hook);
  }
}

void BackendLogger::RemoveHook(const std::shared_ptr<Hook>& hook) {
  for (auto& list : hooks_) std::erase(list, hook);
}

void BackendLogger::Log(Level level, std::string_view message, const std::source_location* caller) {
  if (!IsLevelEnabled(level)) return;
  Log(level, message, caller, std::chrono::system_clock::now());
}

void BackendLogger::Log(Level level, std::string_view message, const std::source_location* caller,
                        std::chrono::system_clock::time_point time) {
  // p points to buf_, so buf_ must stay unchanged until Emit is done; two calls must not overlap.
  Pending p = Begin(level, message, caller, time, buf_);
  if (Commit(p)) Emit(*out_, buf_);
}

// The returned entry refers to message, caller and out without copying them, so all three must
// outlive Commit.
BackendLogger::Pending BackendLogger::Begin(Level level, std::string_view message,
                                            const std::source_location* caller,
                                            std::chrono::system_clock::time_point time, std::string& out) const {
  Pending p;
  p.entry.logger = this;
  p.entry.time = time;
  p.entry.level = level;
  p.entry.message = message;
  p.entry.caller = report_caller_ ? caller : nullptr;
  // Formatting does not change the entry, so the bytes made here are the
  // ones every hook would make.
  out.clear();
  auto f = formatter_->Format(p.entry, out);
  if (f.has_value()) {
    p.entry.formatted = &out;
  } else {
    p.format_error = f.error();
  }
  return p;
}

bool BackendLogger::Commit(Pending& p) {
  int n = static_cast<int>(p.entry.level);
  if (n >= 0 && n < kLevelCount) {
    for (auto& h : hooks_[n]) {
      auto r = h->Fire(p.entry);
      if (!r.has_value()) {
        ReportFailure("Failed to fire hook:", r.error().Message());
        // Later hooks are skipped, but the entry still goes on to the output.
        break;
      }
    }
  }
  // Reported only after the hooks, which run even when formatting failed and then find
  // entry.formatted null.
  if (p.format_error.has_value()) {
    ReportFailure("Failed to format entry:", p.format_error->Message());
    return false;
  }
  return !discard_;
}

void BackendLogger::Emit(Writer& w, std::string_view bytes) {
  auto r = w.Write(bytes);
  if (!r.has_value()) ReportFailure("Failed to write to log:", r.error().Message());
}

}  // namespace corelib::log
