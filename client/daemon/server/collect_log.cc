/*
 * Cuts the lines of a time window out of a log and its rotated copies into one file in a fresh
 * temporary folder. CollectLogs checks the two bounds, lists the sources oldest first and runs
 * them one after another through sliceLogFile and sliceLogByTime into the same open descriptor,
 * passing on what is left of the byte limit. A CollectedLogs owns the folder as soon as it exists,
 * so an early return deletes it and success moves it out to the caller. An oversized slice is told
 * from other failures by its message text.
 */
#include "client/daemon/server/collect_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "client/daemon/config/log_settings.h"
#include "client/daemon/server/file.h"
#include "corelib/base/quote.h"
#include "corelib/base/rfc3339.h"
#include "corelib/log/rotate.h"

namespace client::daemon::server {

namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

constexpr size_t kReadBuffer = 4096;

// The time stamp in the third bracketed field of a log line.
const RE2& logLineTimeRE() {
  // Anchored at the line start, it skips two bracketed fields and captures the third only if it is
  // a full stamp with a zone: "[a][b][2026-03-01T08:10:00Z]" gives the text between the last
  // brackets. The static is built once, and its initialisation is thread-safe, so parallel
  // collections can share it.
  static const RE2 re(
      R"(^\[[^\]]*\]\[[^\]]*\]\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2}))\])");
  return re;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  // The error_code overload reports a file-system error instead of throwing it, which matters
  // because this runs from a destructor and a noexcept move assignment.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// exchange leaves the source with an empty dir_, so its destructor does not delete the folder that
// now belongs here.
CollectedLogs::CollectedLogs(CollectedLogs&& o) noexcept
    : dir_(std::exchange(o.dir_, {})), paths_(std::exchange(o.paths_, {})) {}

CollectedLogs& CollectedLogs::operator=(CollectedLogs&& o) noexcept {
  if (this != &o) {
    // The folder held so far has to go before its path is overwritten; the self check above keeps
    // an object from deleting its own folder.
    Cleanup();
    dir_ = std::exchange(o.dir_, {});
    paths_ = std::exchange(o.paths_, {});
  }
  return *this;
}

void CollectedLogs::Cleanup() {
  // An empty dir_ means that no folder is owned: default-constructed, moved from or already
  // cleaned up.
  if (!dir_.empty()) RemoveTree(dir_);
  dir_.clear();
  paths_.clear();
}

std::string RuntimeLogPath() { return config::DaemonLoggerConfig().Rconf.LogFile; }

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR set to an empty text counts as unset.
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

std::vector<std::string> collectLogFiles(const std::string& runtimeLog) {
  std::vector<std::string> rotated;
  struct stat st{};
  for (int64_t n = 0;; ++n) {
    std::string p = corelib::log::rotatedName(runtimeLog, n);
    if (::stat(p.c_str(), &st) != 0) break;
    rotated.push_back(std::move(p));
  }
  // Higher numbers are older, so copies found as 0, 1, 2 are listed as 2, 1, 0 and the slice stays
  // in the order of writing.
  std::vector<std::string> files(rotated.rbegin(), rotated.rend());
  if (::stat(runtimeLog.c_str(), &st) == 0) files.push_back(runtimeLog);
  return files;
}

Result<int64_t> sliceLogByTime(int src, int dst, LogTime start, LogTime end, int64_t maxBytes) {
  int64_t written = 0;
  bool include = false;
  std::string line;
  char buf[kReadBuffer];

  auto handle = [&]() -> Result<void> {
    // Lines cut at a line feed hold at least that byte, so only the call at the end of the source
    // can find nothing here.
    if (line.empty()) return corelib::Ok();
    std::string stamp;
    if (RE2::PartialMatch(line, logLineTimeRE(), &stamp)) {
      auto t = corelib::ParseRFC3339(stamp);
      // A stamp that fits the pattern but does not parse leaves the verdict as it was, like a line
      // without a stamp.
      if (t.has_value()) include = start <= *t && *t <= end;
    }
    if (include) {
      // Subtracting avoids the overflow that written + size could hit under kNoSliceLimit. With a
      // limit of 100 and 60 written, a line of 40 bytes fits and one of 41 fails before any of it
      // is written.
      if (static_cast<int64_t>(line.size()) > maxBytes - written) return Fail(Err(kSliceTooLarge));
      auto w = writeAll(dst, line.data(), line.size());
      if (!w.has_value()) {
        Err cause = w.error();
        return Fail(Err(fmt::format("failed to write sliced log: {}", cause), {cause}));
      }
      written += static_cast<int64_t>(line.size());
    }
    line.clear();
    return corelib::Ok();
  };

  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Err cause = corelib::ErrnoError(errno);
      return Fail(Err(fmt::format("failed to read log: {}", cause), {cause}));
    }
    if (n == 0) break;
    // from marks the first byte not yet moved into line. For "ab\ncd" the loop handles "ab\n" and
    // sets from to 3; the 2 bytes left over wait in line for the next read, so a line may be
    // longer than the buffer.
    size_t from = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf + from, i + 1 - from);
      from = i + 1;
      auto r = handle();
      if (!r.has_value()) return Fail(r.error());
    }
    line.append(buf + from, static_cast<size_t>(n) - from);
  }
  auto r = handle();  // a last line without its line feed
  if (!r.has_value()) return Fail(r.error());
  return written;
}

Result<int64_t> sliceLogFile(const std::string& path, int dst, LogTime start, LogTime end, int64_t maxBytes) {
  corelib::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    Err cause = corelib::OsError("open", path, errno);
    return Fail(Err(fmt::format("failed to open log {}: {}", path, cause), {cause}));
  }
  return sliceLogByTime(f.get(), dst, start, end, maxBytes);
}

Result<CollectedLogs> CollectLogs(const std::string& runtimeLog, const std::string& tempRoot,
                                  std::string_view logStart, std::string_view logEnd, int64_t maxBytes) {
  auto start = corelib::ParseRFC3339(logStart);
  if (!start.has_value()) {
    return Fail(Err(fmt::format("invalid log start time {}: {}", corelib::Quote(logStart), start.error()),
                    {start.error()}));
  }
  auto end = corelib::ParseRFC3339(logEnd);
  if (!end.has_value()) {
    return Fail(Err(fmt::format("invalid log end time {}: {}", corelib::Quote(logEnd), end.error()),
                    {end.error()}));
  }
  // The bounds are compared as instants, so they may use different zones; equal bounds are a valid
  // window of one instant.
  if (*end < *start) {
    return Fail(corelib::Errorf("log end time {} is before start time {}", corelib::Quote(logEnd),
                                corelib::Quote(logStart)));
  }
  const std::vector<std::string> files = collectLogFiles(runtimeLog);
  if (files.empty()) return Fail(corelib::Errorf("no available log: {} does not exist", runtimeLog));

  std::string templ = tempRoot + "/kelm-feedback-log-XXXXXX";
  // mkdtemp writes the chosen name over the X's in templ and creates the folder with mode 0700;
  // from here on templ is the real path.
  if (::mkdtemp(templ.data()) == nullptr) {
    Err cause = corelib::OsError("mkdirtemp", templ, errno);
    return Fail(Err(fmt::format("failed to create temp dir for sliced log: {}", cause), {cause}));
  }
  const std::string slicePath = templ + "/" + std::filesystem::path(runtimeLog).filename().string();
  // Owns the folder from here on: every failure below removes it.
  CollectedLogs out(templ, {slicePath});
  corelib::Fd slice(::open(slicePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (slice.get() < 0) {
    Err cause = corelib::OsError("open", slicePath, errno);
    return Fail(Err(fmt::format("failed to create sliced log: {}", cause), {cause}));
  }
  int64_t total = 0;
  for (const std::string& f : files) {
    // The limit covers all sources together: with 100 allowed and 60 taken from the copies, the
    // live file may add 40.
    auto n = sliceLogFile(f, slice.get(), *start, *end, maxBytes - total);
    if (!n.has_value() && n.error().Message() == kSliceTooLarge) {
      const std::string bound =
          maxBytes % (1 << 20) == 0 ? fmt::format("{} MiB", maxBytes >> 20) : fmt::format("{} bytes", maxBytes);
      return Fail(corelib::Errorf("the log between {} and {} holds more than {}; choose a shorter window", logStart,
                                  logEnd, bound));
    }
    if (!n.has_value()) return Fail(n.error());
    total += *n;
  }
  // Closed explicitly so that an error reported only at close still fails the collection.
  if (slice.Close() != 0) {
    Err cause = corelib::OsError("close", slicePath, errno);
    return Fail(Err(fmt::format("failed to finalize sliced log: {}", cause), {cause}));
  }
  if (total == 0) return Fail(corelib::Errorf("no logs found between {} and {}", logStart, logEnd));
  return out;
}

}  // namespace client::daemon::server
