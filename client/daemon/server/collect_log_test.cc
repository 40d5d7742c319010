/*
 * Runs the log collection on real files in temporary folders and compares the slices byte for
 * byte. Line builds entries with the stamp where the slicer looks for it, and Logs gives a test
 * its own log folder and a separate root for the collected slices. Successful cases mostly go
 * through Logs::Collect, while the failure cases call CollectLogs directly, check the error text
 * and then look for leftovers in that root. One test also changes the process-wide time zone and
 * has to put it back before it collects.
 */
#include "client/daemon/server/collect_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/log/formatter.h"
#include "tests/lib/testlib.h"

namespace client::daemon::server {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The stamp sits in the third bracketed field, where logLineTimeRE expects it; a text put in the
// log without this head counts as a continuation line.
std::string Line(const std::string& stamp, const std::string& msg) {
  return "[zezed][INFO ][" + stamp + "]: " + msg + " \n";
}

// Gives bare names in no fixed order; the tests only ask whether the list is empty.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A runtime log folder and, apart from it, the temporary root collections use.
struct Logs {
  testlib::TempDir logDir, tmp;
  // Declared after logDir because its initialiser uses that folder's path.
  std::string live = logDir / "zezed_runtime.log";
  // Has to match the names corelib::log::rotatedName builds, or collectLogFiles would not find the
  // copies.
  std::string rotated(int n) const { return live + ".rotated-" + std::to_string(n); }

  std::string Collect(const std::string& start, const std::string& end) {
    auto r = CollectLogs(live, tmp.path(), start, end);
    // EXPECT does not leave the function, so the check below returns before r is used without a
    // value.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r.has_value()) return "";
    EXPECT_EQ(r->paths().size(), 1u);
    // Read while r is still alive, since its destructor deletes the folder and the slice in it.
    return testlib::ReadFile(r->paths().at(0));
  }
};

// With copies 1 and 2 the search already stops at the missing 0 and leaves the live file alone;
// with 0 and 2 it stops at 1, so copy 2 is not used.
TEST(CollectLogFiles, OldestFirstAndAGapEndsTheCopies) {
  struct Case {
    std::vector<int> copies;
    bool live;
    std::vector<std::string> want;  // "L" for the live file, else the copy number
  } cases[] = {
      {{0, 1, 2}, true, {"2", "1", "0", "L"}},
      {{1, 2}, true, {"L"}},
      {{0, 2}, true, {"0", "L"}},
      {{0}, false, {"0"}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    Logs l;
    for (int n : c.copies) Write(l.rotated(n), "x\n");
    if (c.live) Write(l.live, "x\n");
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(w == "L" ? l.live : l.rotated(std::stoi(w)));
    EXPECT_EQ(collectLogFiles(l.live), want);
  }
}

// A verdict carries over to unstamped lines within a file but not into the next one. "continued"
// and the blank line follow "one" into the slice and "early continued" is dropped with "early".
// The orphan is left out although copy 0 ended inside the window.
TEST(CollectLogs, ReadsCopiesInOrderWithContinuationLines) {
  Logs l;
  const std::string inside = "2026-03-01T08:10:00Z";
  Write(l.rotated(2), Line(inside, "two"));
  Write(l.rotated(1), Line(inside, "one") + "  continued\n\n" + Line("2026-03-01T07:00:00Z", "early") +
                          "  early continued\n");
  // Copy 1 ended outside the window, copy 0 ends inside it, and the live
  // file starts with a continuation that belongs to no entry of its own.
  Write(l.rotated(0), Line(inside, "zero"));
  const std::string longMsg(10000, 'x');  // spans several read buffers
  // The last text has no line feed, so it is handled only at the end of the file, where it follows
  // the verdict of "last".
  Write(l.live, "orphan continuation\n" + Line(inside, longMsg) + Line("2026-03-01T09:00:00Z", "late") +
                    Line(inside, "last") + "no line feed at the end");

  EXPECT_EQ(l.Collect("2026-03-01T08:00:00Z", "2026-03-01T08:30:00Z"),
            Line(inside, "two") + Line(inside, "one") + "  continued\n\n" + Line(inside, "zero") +
                Line(inside, longMsg) + Line(inside, "last") + "no line feed at the end");
}

TEST(CollectLogs, WindowEdgesAcrossZones) {
  Logs l;
  // Start 10:00 at +02:00 and end 08:30 UTC: 08:00 to 08:30 UTC inclusive.
  Write(l.live, Line("2026-03-01T07:59:59.999Z", "before") +      //
                    Line("2026-03-01T09:00:00+01:00", "start") +  // 08:00Z
                    Line("2026-03-01T08:15:00Z", "middle") +      //
                    Line("2026-03-01T03:30:00-05:00", "end") +    // 08:30Z
                    Line("2026-03-01T10:30:00.000000001+02:00", "just after") +
                    Line("2026-03-01T08:30:01Z", "after"));
  // Both edges count: "start" is exactly 08:00Z and "end" exactly 08:30Z. "just after" misses the
  // end by one nanosecond, so the comparison has to keep the full fraction.
  EXPECT_EQ(l.Collect("2026-03-01T10:00:00+02:00", "2026-03-01T08:30:00Z"),
            Line("2026-03-01T09:00:00+01:00", "start") + Line("2026-03-01T08:15:00Z", "middle") +
                Line("2026-03-01T03:30:00-05:00", "end"));
  // A window of one instant takes exactly the lines of that instant.
  EXPECT_EQ(l.Collect("2026-03-01T08:30:00Z", "2026-03-01T10:30:00+02:00"),
            Line("2026-03-01T03:30:00-05:00", "end"));
}

TEST(CollectLogs, StampsTheLoggerWritesInAnyZone) {
  using namespace std::chrono;
  // 08:15:02 UTC; the stamps are made from a time 300 ms later.
  const system_clock::time_point t = sys_days(year{2026} / 3 / 1) + hours(8) + minutes(15) + seconds(2);
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the text old points to; afterwards old
  // only tells whether TZ was set at all.
  const std::string saved = old != nullptr ? old : "";
  Logs l;
  std::string content;
  // POSIX zone texts count westwards: "XST-5:30" is 5:30 ahead of UTC and "YST+9" is 9 hours
  // behind it.
  for (const char* zone : {"UTC0", "XST-5:30", "YST+9"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    std::string stamp;
    corelib::log::AppendTime(stamp, t + milliseconds(300), "");
    content += Line(stamp, zone);
  }
  old != nullptr ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  Write(l.live, content);
  // The window is the single instant 08:15:02, so the lines are found only if the logger writes
  // whole seconds and the right offset; a stamp with the .3 would fall after the end.
  EXPECT_EQ(l.Collect("2026-03-01T08:15:02Z", "2026-03-01T08:15:02Z"), content);
  auto none = CollectLogs(l.live, l.tmp.path(), "2026-03-01T08:15:03Z", "2026-03-01T09:00:00Z");
  EXPECT_FALSE(none.has_value());
}

TEST(CollectLogs, PrivateFolderUntilCleanup) {
  Logs l;
  Write(l.live, Line("2026-03-01T08:10:00Z", "m"));
  // A copy of the path that outlives the results, so the folder can still be looked up after they
  // are gone.
  std::string dir;
  {
    auto r = CollectLogs(l.live, l.tmp.path(), "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    dir = r->dir();
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(l.tmp.path()));
    EXPECT_EQ(fs::path(dir).filename().string().rfind("kelm-feedback-log-", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(r->paths(), std::vector<std::string>{dir + "/zezed_runtime.log"});

    CollectedLogs moved = std::move(*r);
    r->Cleanup();  // the moved-from value owns nothing
    EXPECT_TRUE(fs::exists(dir));
    moved.Cleanup();
    EXPECT_FALSE(fs::exists(dir));
    // A second call on an emptied value has to be harmless, as the destructor makes one more
    // anyway.
    moved.Cleanup();
  }
  {
    auto r = CollectLogs(l.live, l.tmp.path(), "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z");
    ASSERT_TRUE(r.has_value());
    dir = r->dir();
  }
  EXPECT_FALSE(fs::exists(dir));  // the destructor cleans up as well
}

TEST(CollectLogs, FailuresLeaveNothingBehind) {
  const std::string in = "2026-03-01T08:10:00Z";
  struct Case {
    const char* name;
    std::string start, end;
    // Setup 2 puts a folder at the live path: stat and a read-only open accept it and only read
    // fails. By then copy 0 has been sliced, so the case also covers the removal of a folder with
    // a partly filled file.
    int setup;  // 0 normal log, 1 no log at all, 2 live log is a folder, 3 no temp root
    std::string want;  // the start of the error text
  } cases[] = {
      {"start no RFC 3339", "2026-03-01", "2026-03-01T09:00:00Z", 0, "invalid log start time \"2026-03-01\": "},
      {"end no RFC 3339", "2026-03-01T08:00:00Z", "soon", 0, "invalid log end time \"soon\": "},
      {"end before start", "2026-03-01T08:00:00Z", "2026-03-01T07:59:59Z", 0,
       "log end time \"2026-03-01T07:59:59Z\" is before start time \"2026-03-01T08:00:00Z\""},
      {"nothing in window", "2026-03-02T08:00:00Z", "2026-03-02T09:00:00Z", 0,
       "no logs found between 2026-03-02T08:00:00Z and 2026-03-02T09:00:00Z"},
      {"no log", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z", 1, "no available log: "},
      {"unreadable log", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z", 2, "failed to read log: "},
      {"no temp root", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z", 3,
       "failed to create temp dir for sliced log: "},
  };
  for (const Case& c : cases) {
    Logs l;
    if (c.setup != 1) Write(l.rotated(0), Line(in, "copy"));
    if (c.setup == 2) fs::create_directory(l.live);
    if (c.setup != 1 && c.setup != 2) Write(l.live, Line(in, "live"));
    // The missing root lies below tmp, so the check for leftovers also covers this case.
    const std::string root = c.setup == 3 ? l.tmp / "missing" : l.tmp.path();
    auto r = CollectLogs(l.live, root, c.start, c.end);
    ASSERT_FALSE(r.has_value()) << c.name;
    // rfind with position 0 matches only at the start, so the system's own error text after the
    // prefix may vary.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(Entries(l.tmp.path()).empty()) << c.name;
  }
}

// A bound on the slice: a window that fits it is collected whole, one that
// does not is refused across the files and leaves nothing behind.
TEST(CollectLogs, SliceOverItsBoundIsRefused) {
  // Both lines are 44 bytes long, so the whole window holds 88.
  const std::string copy = Line("2026-03-01T08:10:00Z", "copy");
  const std::string live = Line("2026-03-01T08:20:00Z", "live");
  const std::string start = "2026-03-01T08:00:00Z", end = "2026-03-01T09:00:00Z";
  // The first limit equals the 88 bytes exactly, which still has to pass; the second is far above
  // them.
  for (const int64_t max : {static_cast<int64_t>(copy.size() + live.size()), int64_t{1} << 20}) {
    Logs l;
    Write(l.rotated(0), copy);
    Write(l.live, live);
    auto r = CollectLogs(l.live, l.tmp.path(), start, end, max);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(testlib::ReadFile(r->paths().at(0)), copy + live);
  }
  // At 87 the copy fits and leaves 43 for the live line, which fails in the second file; at 43 the
  // copy itself is already too long. Neither limit is a multiple of 1 MiB, so the message gives
  // bytes.
  struct Case {
    int64_t max;
    std::string bound;
  } cases[] = {{static_cast<int64_t>(copy.size() + live.size() - 1), std::to_string(copy.size() + live.size() - 1) +
                                                                        " bytes"},
               {static_cast<int64_t>(copy.size() - 1), std::to_string(copy.size() - 1) + " bytes"}};
  for (const Case& c : cases) {
    Logs l;
    Write(l.rotated(0), copy);
    Write(l.live, live);
    auto r = CollectLogs(l.live, l.tmp.path(), start, end, c.max);
    ASSERT_FALSE(r.has_value()) << c.max;
    EXPECT_EQ(r.error().Message(), "the log between " + start + " and " + end + " holds more than " + c.bound +
                                       "; choose a shorter window");
    EXPECT_TRUE(Entries(l.tmp.path()).empty()) << c.max;
  }
}

}  // namespace
}  // namespace client::daemon::server
