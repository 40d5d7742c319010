// Cutting a time window out of the daemon's runtime log and its rotated
// copies, for a feedback that carries the log. Touches no state of Server and
// takes no lock, so several collections may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"

namespace client::daemon::server {

using LogTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The slice of a collection: its one file inside a private temporary folder
// (mode 0700), which goes with Cleanup or the destructor, whichever is first.
class CollectedLogs {
 public:
  CollectedLogs() = default;
  CollectedLogs(std::string dir, std::vector<std::string> paths)
      : dir_(std::move(dir)), paths_(std::move(paths)) {}
  CollectedLogs(CollectedLogs&& o) noexcept;
  CollectedLogs& operator=(CollectedLogs&& o) noexcept;
  CollectedLogs(const CollectedLogs&) = delete;
  CollectedLogs& operator=(const CollectedLogs&) = delete;
  ~CollectedLogs() { Cleanup(); }

  const std::vector<std::string>& paths() const { return paths_; }
  const std::string& dir() const { return dir_; }
  // Removes the folder with everything in it; later calls do nothing.
  void Cleanup();

 private:
  std::string dir_;
  std::vector<std::string> paths_;
};

// The runtime log the daemon writes.
std::string RuntimeLogPath();
// The system's temporary folder: TMPDIR, else /tmp.
std::string TempRoot();

// The existing log files oldest first: rotated copies from the highest
// number down to 0 (the search ends at the first missing number, so without
// copy 0 none is used), then the live file.
std::vector<std::string> collectLogFiles(const std::string& runtimeLog);

inline constexpr int64_t kNoSliceLimit = std::numeric_limits<int64_t>::max();

// The failure of a slice that would grow past its limit.
inline constexpr char kSliceTooLarge[] = "the sliced log exceeds its limit";

// Copies the lines stamped inside [start, end] from src to dst; a line
// without a stamp follows the verdict of the line before it, and the head of
// a source starts excluded. Returns the bytes written. A line that would
// take the bytes written past maxBytes fails with kSliceTooLarge.
corelib::Result<int64_t> sliceLogByTime(int src, int dst, LogTime start, LogTime end,
                                        int64_t maxBytes = kNoSliceLimit);
// sliceLogByTime over the file at path.
corelib::Result<int64_t> sliceLogFile(const std::string& path, int dst, LogTime start, LogTime end,
                                      int64_t maxBytes = kNoSliceLimit);

// The lines of the window [logStart, logEnd] (RFC 3339 texts, inclusive) of
// runtimeLog and its rotated copies, in one file named like the runtime log
// in a new folder "kelm-feedback-log-*" under tempRoot. On failure nothing
// is left on disk. A slice that would hold more than maxBytes is refused
// ("the log between <start> and <end> holds more than <n> MiB; choose a
// shorter window").
corelib::Result<CollectedLogs> CollectLogs(const std::string& runtimeLog, const std::string& tempRoot,
                                           std::string_view logStart, std::string_view logEnd,
                                           int64_t maxBytes = kNoSliceLimit);

}  // namespace client::daemon::server
