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

Result<size_t> logFileWriter::Write(std::string_view data) {
  Fd file(::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, defaultLoggerFileMode));
  if (!file) {
    Err cause = OsError("open", logFile_, errno);
    return Fail(Err(fmt::format("can't open file: path = {}, err = {}", logFile_, cause), {cause}));
  }
  size_t done = 0;
  int write_errno = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_errno = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  int close_rc = file.Close();
  int close_errno = errno;
  if (write_errno != 0) return Fail(OsError("write", logFile_, write_errno));
  if (close_rc != 0) return Fail(OsError("close", logFile_, close_errno));
  return done;
}

}  // namespace corelib::log
