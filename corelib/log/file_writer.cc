#include "corelib/log/file_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corelib/base/fd.h"

namespace corelib::log {

std::string logDirOf(const std::string& logFile) {
  size_t slash = logFile.rfind('/');
  // A bare file name lives in the working directory; a file right under the
  // root keeps "/" rather than an empty directory name.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return logFile.substr(0, slash);
}

Result<void> MkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", dir, ENOTDIR));
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(dir.substr(0, slash));
    if (!parent.has_value()) return parent;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", dir, e));
  }
  return Ok();
}

Result<std::shared_ptr<logFileWriter>> newFileWriter(const std::string& logFile) {
  std::string dir = logDirOf(logFile);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    auto made = MkdirAll(dir);
    if (!made.has_value()) {
      return Fail(Errorf("can't mkdirall directory: path = {}, err = {}", dir, made.error()));
    }
  }
  return std::make_shared<logFileWriter>(dir, logFile);
}

Result<int> logFileWriter::currentLocked() {
  struct stat st{};
  if (file_ && ::stat(logFile_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return file_.get();
  Fd file(::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, defaultLoggerFileMode));
  if (!file) {
    Err cause = OsError("open", logFile_, errno);
    file_.reset();
    return Fail(Err(fmt::format("can't open file: path = {}, err = {}", logFile_, cause), {cause}));
  }
  if (::fstat(file.get(), &st) != 0) {
    Err cause = OsError("stat", logFile_, errno);
    file_.reset();
    return Fail(Err(fmt::format("can't open file: path = {}, err = {}", logFile_, cause), {cause}));
  }
  file_ = std::move(file);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  cut_ = false;  // a new file holds no cut line
  return file_.get();
}

namespace {

// Writes all of data; the bytes written go to *done.
int writeAll(int fd, std::string_view data, size_t* done) {
  *done = 0;
  while (*done < data.size()) {
    ssize_t n = ::write(fd, data.data() + *done, data.size() - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Result<size_t> logFileWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  auto fd = currentLocked();
  if (!fd.has_value()) return Fail(fd.error());
  size_t done = 0;
  if (cut_) {
    if (int e = writeAll(*fd, "\n", &done); e != 0) return Fail(OsError("write", logFile_, e));
    cut_ = false;
  }
  int e = writeAll(*fd, data, &done);
  if (e == 0) return done;
  if (done > 0) {
    // The line is cut: take it back whole, or end it at the next write. Only
    // this writer appends, and it holds mu_, so the cut bytes are the last.
    const off_t end = ::lseek(*fd, 0, SEEK_END);
    if (end < static_cast<off_t>(done) || ::ftruncate(*fd, end - static_cast<off_t>(done)) != 0) cut_ = true;
  }
  return Fail(OsError("write", logFile_, e));
}

}  // namespace corelib::log
