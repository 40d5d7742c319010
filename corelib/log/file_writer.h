// The file output of a logger. The file stays open across entries; before
// each one its path is looked up again, so a file moved or removed by
// someone else (or rotated) is simply created again by the next entry. A
// write cut short (a full disk) is taken back to the end of the last whole
// line, so no line ever runs into the next one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "corelib/base/err.h"
#include "corelib/base/fd.h"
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
  // The open file, reopened when the path no longer leads to it.
  Result<int> currentLocked();

  std::string logPath_;
  std::string logFile_;
  std::mutex mu_;  // one write at a time: a cut one is taken back alone
  corelib::Fd file_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // A cut line that could not be taken back: the next write ends it first.
  bool cut_ = false;
};

// Creates the file's directory (with its parents) when it cannot be read.
Result<std::shared_ptr<logFileWriter>> newFileWriter(const std::string& logFile);

// The directory part of a path: up to its last slash; "." without one.
std::string logDirOf(const std::string& logFile);

// mkdir -p with mode 0777 less the creation mask.
Result<void> MkdirAll(const std::string& dir);

}  // namespace corelib::log
