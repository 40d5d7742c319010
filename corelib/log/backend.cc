#include "corelib/log/backend.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace corelib::log {

namespace {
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
  buf_.clear();
  auto f = entry.logger->formatter().Format(entry, buf_);
  if (!f.has_value()) return Fail(f.error());
  auto w = writer_->Write(buf_);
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
    : out_(std::move(out)), formatter_(std::move(formatter)), level_(level) {}

void BackendLogger::AddHook(std::shared_ptr<Hook> hook) {
  for (Level l : hook->Levels()) {
    int n = static_cast<int>(l);
    if (n >= 0 && n < kLevelCount) hooks_[n].push_back(hook);
  }
}

void BackendLogger::Log(Level level, std::string_view message, const std::source_location* caller) {
  if (!IsLevelEnabled(level)) return;
  Log(level, message, caller, std::chrono::system_clock::now());
}

void BackendLogger::Log(Level level, std::string_view message, const std::source_location* caller,
                        std::chrono::system_clock::time_point time) {
  Entry entry;
  entry.logger = this;
  entry.time = time;
  entry.level = level;
  entry.message = message;
  entry.caller = report_caller_ ? caller : nullptr;

  int n = static_cast<int>(level);
  if (n >= 0 && n < kLevelCount) {
    for (auto& h : hooks_[n]) {
      auto r = h->Fire(entry);
      if (!r.has_value()) {
        ReportFailure("Failed to fire hook:", r.error().Message());
        break;
      }
    }
  }
  // Formatting for an output that drops everything would be wasted work.
  if (dynamic_cast<DiscardWriter*>(out_.get()) != nullptr) return;
  buf_.clear();
  auto f = formatter_->Format(entry, buf_);
  if (!f.has_value()) {
    ReportFailure("Failed to format entry:", f.error().Message());
    return;
  }
  auto w = out_->Write(buf_);
  if (!w.has_value()) ReportFailure("Failed to write to log:", w.error().Message());
}

}  // namespace corelib::log
