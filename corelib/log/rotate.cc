/*
 * Weighs each entry before it is written and moves the files along when it would not fit.
 * newRotateHook calls active() once to open and measure the live file; from then on Fire() adds
 * entry lengths to size_ and calls rotate(), which ends in active() again. The file is not
 * measured between rotations, so size_ is right only while its writes all pass through this hook.
 */
#include "corelib/log/rotate.h"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corelib::log {

std::string rotatedName(const std::string& live, int64_t k) {
  return live + ".rotated-" + std::to_string(k);
}

Result<std::shared_ptr<hook>> newRotateHook(RotateConf conf) {
  auto h = std::make_shared<hook>(std::make_shared<RotateConf>(std::move(conf)));
  auto r = h->active();
  if (!r.has_value()) return Fail(r.error());
  return h;
}

std::vector<Level> hook::Levels() const {
  return {logLevelPanic, logLevelFatal, logLevelError, logLevelWarning,
          logLevelInfo,  logLevelDebug, logLevelTrace};
}

Result<void> hook::active() {
  const std::string& path = conf_->FilePath;
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, conf_->Mode));
  if (!fd) {
    Err cause = OsError("open", path, errno);
    return Fail(Err(fmt::format("could not open or create log file {}: {} ", path, cause), {cause}));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    Err cause = OsError("stat", path, errno);
    return Fail(Err(fmt::format("could not get log file size {}: {} ", path, cause), {cause}));
  }
  // The members change only after both calls succeeded. An existing file counts in full, so old
  // content can make the very first entry rotate.
  file_ = std::move(fd);
  size_ = st.st_size;
  return Ok();
}

Result<void> hook::Fire(const Entry& entry) {
  int64_t len = 0;
  if (entry.formatted != nullptr) {
    len = static_cast<int64_t>(entry.formatted->size());
  } else {
    buf_.clear();
    auto f = entry.logger->formatter().Format(entry, buf_);
    if (!f.has_value()) {
      return Fail(Err(fmt::format("could not convert log entry to bytes: {} ", f.error()), {f.error()}));
    }
    len = static_cast<int64_t>(buf_.size());
  }
  if (conf_->MaxLogFileSize == 0) return Ok();
  auto failed = [&](const Err& cause) -> Result<void> {
    // The first failure is returned and sets reported_; later ones return Ok until a success
    // clears it.
    if (std::exchange(reported_, true)) return Ok();
    return Fail(Err(fmt::format("could not rotate log files: {} ", cause), {cause}));
  };
  if (!file_) {
    // The live file could not be made again after it became copy 0: make
    // it now, renaming nothing.
    std::lock_guard lk(m_);
    if (auto r = active(); !r.has_value()) return failed(r.error());
    reported_ = false;
  }
  // An exact fit stays: 60 + 40 against a limit of 100 does not rotate.
  if (size_ + len > conf_->MaxLogFileSize) {
    // Lines admitted before this one must land in the file they were
    // counted for.
    entry.logger->gate().WaitIdle();
    auto r = rotate();
    // Added after a failure too, as the entry is still written. A later active() replaces the sum
    // with the measured size.
    size_ += len;
    if (!r.has_value()) return failed(r.error());
    reported_ = false;
    return Ok();
  }
  size_ += len;
  return Ok();
}

Result<void> hook::rotate() {
  std::lock_guard lk(m_);
  const std::string& live = conf_->FilePath;
  if (file_.Close() != 0) {
    Err cause = OsError("close", live, errno);
    return Fail(Err(fmt::format("file {} already closed: {} ", live, cause), {cause}));
  }
  const int64_t n = conf_->MaxRotateFileNum;
  // Goes from the oldest copy down, so each target name is free by then. With n = 3, copy 2 is
  // deleted, 1 becomes 2, 0 becomes 1 and the live file (k = -1) becomes 0. With n = 0 the live
  // file itself is deleted.
  for (int64_t k = n - 1; k >= -1; --k) {
    std::string from = k < 0 ? live : rotatedName(live, k);
    if (k + 1 == n) {
      ::unlink(from.c_str());
      continue;
    }
    struct stat st{};
    if (::stat(from.c_str(), &st) != 0) continue;
    std::string to = rotatedName(live, k + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      Err cause(fmt::format("rename {} {}: {}", from, to, ErrnoText(e)), {ErrnoError(e)});
      // The live file is still in place (renamed last): it goes on, counted
      // afresh, and the next try comes after another limit's worth.
      if (active().has_value()) size_ = 0;
      return Fail(Err(fmt::format("could not rename {} to {}: {} ", from, to, cause), {cause}));
    }
  }
  return active();
}

}  // namespace corelib::log
