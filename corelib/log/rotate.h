// Size-based rotation of a log file: before an entry that would not fit, the
// copies move up one number (".rotated-0" the newest), the live file becomes
// ".rotated-0" and the entry starts a fresh live file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "corelib/base/fd.h"
#include "corelib/log/backend.h"

namespace corelib::log {

struct RotateConf {
  std::string FilePath;
  int64_t MaxRotateFileNum = 0;
  int64_t MaxLogFileSize = 0;  // 0: no limit
  mode_t Mode = 0644;
};

// The rotation hook of one file logger. It holds the live file open between
// rotations only to measure it; nothing is written through that handle.
// A rotation that fails renames nothing more: after a failed reopen (no
// room for a new file) each entry only tries to create the live file again,
// the copies staying at their numbers; after a failed rename the live file
// takes another limit's worth before the next try, so a rename that keeps
// failing does not drop a copy at every entry. Each fault is reported once.
class hook final : public Hook {
 public:
  explicit hook(std::shared_ptr<RotateConf> conf) : conf_(std::move(conf)) {}
  ~hook() override = default;
  hook(const hook&) = delete;
  hook& operator=(const hook&) = delete;

  std::vector<Level> Levels() const override;
  Result<void> Fire(const Entry& entry) override;

  Result<void> rotate();
  Result<void> active();

  int64_t size() const { return size_; }

 private:
  std::shared_ptr<RotateConf> conf_;
  Fd file_;
  int64_t size_ = 0;
  bool reported_ = false;  // this fault's failure went to standard error
  std::mutex m_;
  std::string buf_;
};

// A hook for conf, already activated (the live file exists afterwards).
Result<std::shared_ptr<hook>> newRotateHook(RotateConf conf);

// The name of rotated copy k of a live file.
std::string rotatedName(const std::string& live, int64_t k);

}  // namespace corelib::log
