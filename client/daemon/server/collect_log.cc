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
#include "corelib/log/rotate.h"

namespace client::daemon::server {

namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

constexpr size_t kReadBuffer = 4096;

// The time stamp in the third bracketed field of a log line.
const RE2& logLineTimeRE() {
  static const RE2 re(
      R"(^\[[^\]]*\]\[[^\]]*\]\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2}))\])");
  return re;
}

Err ParseError(std::string_view text, std::string_view why) {
  return Err(fmt::format("parsing time {} as RFC 3339: {}", corelib::Quote(text), why));
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Result<LogTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return Fail(ParseError(s, "not in the form 2006-01-02T15:04:05Z07:00"));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds add 0
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(ParseError(s, "empty fraction of a second"));
  }
  int offsetMinutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Fail(ParseError(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(ParseError(s, "zone offset out of range"));
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(s, "missing zone"));
  }
  if (pos != s.size()) return Fail(ParseError(s, "extra text after the time"));
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return Fail(ParseError(s, "date out of range"));
  if (h > 23 || mi > 59 || sec > 59) return Fail(ParseError(s, "time of day out of range"));
  return LogTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos) -
         minutes(offsetMinutes);
}

CollectedLogs::CollectedLogs(CollectedLogs&& o) noexcept
    : dir_(std::exchange(o.dir_, {})), paths_(std::exchange(o.paths_, {})) {}

CollectedLogs& CollectedLogs::operator=(CollectedLogs&& o) noexcept {
  if (this != &o) {
    Cleanup();
    dir_ = std::exchange(o.dir_, {});
    paths_ = std::exchange(o.paths_, {});
  }
  return *this;
}

void CollectedLogs::Cleanup() {
  if (!dir_.empty()) RemoveTree(dir_);
  dir_.clear();
  paths_.clear();
}

std::string RuntimeLogPath() { return config::DaemonLoggerConfig().Rconf.LogFile; }

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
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
  std::vector<std::string> files(rotated.rbegin(), rotated.rend());
  if (::stat(runtimeLog.c_str(), &st) == 0) files.push_back(runtimeLog);
  return files;
}

Result<int64_t> sliceLogByTime(int src, int dst, LogTime start, LogTime end) {
  int64_t written = 0;
  bool include = false;
  std::string line;
  char buf[kReadBuffer];

  auto handle = [&]() -> Result<void> {
    if (line.empty()) return corelib::Ok();
    std::string stamp;
    if (RE2::PartialMatch(line, logLineTimeRE(), &stamp)) {
      auto t = ParseRFC3339(stamp);
      if (t.has_value()) include = start <= *t && *t <= end;
    }
    if (include) {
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

Result<int64_t> sliceLogFile(const std::string& path, int dst, LogTime start, LogTime end) {
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    Err cause = corelib::OsError("open", path, errno);
    return Fail(Err(fmt::format("failed to open log {}: {}", path, cause), {cause}));
  }
  return sliceLogByTime(f.get(), dst, start, end);
}

Result<CollectedLogs> CollectLogs(const std::string& runtimeLog, const std::string& tempRoot,
                                  std::string_view logStart, std::string_view logEnd) {
  auto start = ParseRFC3339(logStart);
  if (!start.has_value()) {
    return Fail(Err(fmt::format("invalid log start time {}: {}", corelib::Quote(logStart), start.error()),
                    {start.error()}));
  }
  auto end = ParseRFC3339(logEnd);
  if (!end.has_value()) {
    return Fail(Err(fmt::format("invalid log end time {}: {}", corelib::Quote(logEnd), end.error()),
                    {end.error()}));
  }
  if (*end < *start) {
    return Fail(corelib::Errorf("log end time {} is before start time {}", corelib::Quote(logEnd),
                                corelib::Quote(logStart)));
  }
  const std::vector<std::string> files = collectLogFiles(runtimeLog);
  if (files.empty()) return Fail(corelib::Errorf("no available log: {} does not exist", runtimeLog));

  std::string templ = tempRoot + "/kelm-feedback-log-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    Err cause = corelib::OsError("mkdirtemp", templ, errno);
    return Fail(Err(fmt::format("failed to create temp dir for sliced log: {}", cause), {cause}));
  }
  const std::string slicePath = templ + "/" + std::filesystem::path(runtimeLog).filename().string();
  // Owns the folder from here on: every failure below removes it.
  CollectedLogs out(templ, {slicePath});
  OwnedFd slice(::open(slicePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (slice.get() < 0) {
    Err cause = corelib::OsError("open", slicePath, errno);
    return Fail(Err(fmt::format("failed to create sliced log: {}", cause), {cause}));
  }
  int64_t total = 0;
  for (const std::string& f : files) {
    auto n = sliceLogFile(f, slice.get(), *start, *end);
    if (!n.has_value()) return Fail(n.error());
    total += *n;
  }
  if (slice.Close() != 0) {
    Err cause = corelib::OsError("close", slicePath, errno);
    return Fail(Err(fmt::format("failed to finalize sliced log: {}", cause), {cause}));
  }
  if (total == 0) return Fail(corelib::Errorf("no logs found between {} and {}", logStart, logEnd));
  return out;
}

}  // namespace client::daemon::server
