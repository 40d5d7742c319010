// The file output of a logger: every entry opens the file for appending,
// writes once and closes it, so a file moved or removed by someone else is
// simply created again by the next entry. Writes from several threads need
// no lock: each has its own handle, and an appending write stays whole.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "corelib/base/err.h"
#include "corelib/log/backend.h"

namespace corelib::log {

inline constexpr mode_t defaultLoggerFileMode = 0644;

class logFileWriter final : public Writer {
 public:
  logFileWriter(std::string logPath, std::string logFile)
      : logPath_(std::move(logPath)), logFile_(std::move(logFile)) {}
  Result<size_t> Write(std::string_view data) override;
  const std::string& logFile() const { return logFile_; }
  const std::string& logPath() const { return logPath_; }

 private:
  std::string logPath_;
  std::string logFile_;
};

// Creates the file's directory (with its parents) when it cannot be read.
Result<std::shared_ptr<logFileWriter>> newFileWriter(const std::string& logFile);

// The directory part of a path: up to its last slash; "." without one.
std::string logDirOf(const std::string& logFile);

// mkdir -p with mode 0777 less the creation mask.
Result<void> MkdirAll(const std::string& dir);

}  // namespace corelib::log
