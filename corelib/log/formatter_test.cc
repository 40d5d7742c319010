/*
 * Checks the exact bytes of both formats, and the helpers that shorten function names and paths.
 * Each formatting test fixes the process time zone with a ZoneGuard, builds a formatter through
 * its factory function and compares what FormatLine returns for the constant kTime. CallSite
 * supplies a real source position together with the line number to expect. Since the zone is set
 * through the environment, these tests must not run in parallel threads of one process.
 */
#include "corelib/log/formatter.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace corelib::log {
namespace {

// 2026-03-01 08:15:02 UTC.
const auto kTime = std::chrono::system_clock::from_time_t(1772352902) + std::chrono::milliseconds(250);

// Sets TZ for one scope and puts the earlier state back at its end, so a test cannot change the
// zone for those after it. Guards must end in reverse order of their creation, as block scopes
// ensure.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, because that call may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again by itself, so the change is applied here.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ means the system's own zone while an empty one means UTC, so a variable that
      // was missing is removed, not set to "".
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

struct Caller {
  std::source_location loc;
  int line;
};

// current() and __LINE__ must stay on one source line, or the expected number no longer matches
// the position. The function's name is part of the expected output too.
Caller CallSite() {
  return {std::source_location::current(), __LINE__};
}

std::string FormatLine(const Formatter& f, Level level, std::string_view msg, const std::source_location* caller) {
  Entry e;
  // The extra 250 ms of kTime must not show or round up: the wanted stamps all end in second 02.
  e.time = kTime;
  e.level = level;
  e.message = msg;
  e.caller = caller;
  std::string out;
  EXPECT_TRUE(f.Format(e, out).has_value());
  return out;
}

TEST(TextFormatter, GoldenLines) {
  ZoneGuard zone("UTC");
  Caller site = CallSite();
  // The path part holds exactly the last three components, as callerPrettyfier cuts it, so the
  // directory of the build does not matter.
  const std::string caller = "corelib/log/formatter_test.cc:" + std::to_string(site.line) + " CallSite";
  struct Case {
    const char* name;
    std::string prefix;
    bool color;
    bool no_time;
    Level level;
    std::string msg;
    bool with_caller;
    std::string want;
  };
  const Case cases[] = {
      {"prefix and time", "kelmd", false, false, logLevelWarning, "peer check failed", false,
       "[kelmd][WARN ][2026-03-01T08:15:02Z]: peer check failed \n"},
      {"no prefix", "", false, false, logLevelInfo, "hello", false, "[INFO ][2026-03-01T08:15:02Z]: hello \n"},
      {"no time", "kelmd", false, true, logLevelInfo, "hello", false, "[kelmd][INFO ]: hello \n"},
      {"caller", "p", false, false, logLevelDebug, "m", true,
       "[p][DEBUG][2026-03-01T08:15:02Z]: m (Caller:" + caller + ")\n"},
      {"caller without time", "", false, true, logLevelError, "m", true, "[ERROR]: m (Caller:" + caller + ")\n"},
      {"unknown level", "", false, true, static_cast<Level>(9), "m", false, "[UNKNO]: m \n"},
      {"one line feed dropped", "", false, true, logLevelTrace, "m\n", false, "[TRACE]: m \n"},
      {"one of two line feeds kept", "", false, true, logLevelTrace, "m\n\n", false, "[TRACE]: m\n \n"},
      {"colour error", "", true, true, logLevelError, "m", false, "[\x1b[31mERROR\x1b[0m]: m \n"},
      {"colour warn", "", true, true, logLevelWarning, "m", false, "[\x1b[33mWARN \x1b[0m]: m \n"},
      {"colour info", "x", true, true, logLevelInfo, "m", false, "[x][\x1b[36mINFO \x1b[0m]: m \n"},
      {"colour debug", "", true, true, logLevelDebug, "m", false, "[\x1b[37mDEBUG\x1b[0m]: m \n"},
      {"colour unknown", "", true, true, static_cast<Level>(-1), "m", false, "[\x1b[36mUNKNO\x1b[0m]: m \n"},
      {"panic and fatal tags", "", false, true, logLevelPanic, "m", false, "[PANIC]: m \n"},
      {"fatal", "", false, true, logLevelFatal, "m", false, "[FATAL]: m \n"},
  };
  // The name "rlog" is passed to each formatter but appears in no wanted line; only the prefix
  // does.
  for (const Case& c : cases) {
    auto f = getStandardFormatter(c.prefix, "rlog", c.color, c.no_time, "");
    EXPECT_EQ(FormatLine(*f, c.level, c.msg, c.with_caller ? &site.loc : nullptr), c.want) << c.name;
  }
}

// One formatter serves two zones, which shows that the zone is looked up for each entry and not
// when the formatter is made. 08:15:02 UTC becomes 13:45:02 at +05:30 and 04:45:02 at -03:30.
TEST(TextFormatter, ZoneOffsetAndLayout) {
  auto f = getStandardFormatter("", "rlog", false, false, "");
  {
    ZoneGuard zone("Asia/Kolkata");
    EXPECT_EQ(FormatLine(*f, logLevelInfo, "m", nullptr), "[INFO ][2026-03-01T13:45:02+05:30]: m \n");
  }
  {
    ZoneGuard zone("America/St_Johns");  // -03:30 in March
    EXPECT_EQ(FormatLine(*f, logLevelInfo, "m", nullptr), "[INFO ][2026-03-01T04:45:02-03:30]: m \n");
  }
  ZoneGuard zone("UTC");
  // A custom layout replaces the whole stamp, so no "Z" or offset follows unless the layout asks
  // for it.
  auto custom = getStandardFormatter("", "rlog", false, false, "%Y/%m/%d %H:%M:%S");
  EXPECT_EQ(FormatLine(*custom, logLevelInfo, "m", nullptr), "[INFO ][2026/03/01 08:15:02]: m \n");
}

TEST(JSONFormatter, SortedIndentedHTMLSafe) {
  ZoneGuard zone("UTC");
  auto f = getJSONFormatter("QMXLogger", "elog", true, "");
  EXPECT_EQ(FormatLine(*f, logLevelWarning, "a<b>&\"c\"\n", nullptr),
            "{\n"
            "  \"level\": \"warning\",\n"
            "  \"msg\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\",\n"
            "  \"prefix\": \"QMXLogger\",\n"
            "  \"time\": \"2026-03-01T08:15:02Z\"\n"
            "}\n");

  Caller site = CallSite();
  // With an empty prefix and the time turned off, neither key may appear, not even with an empty
  // value.
  auto bare = getJSONFormatter("", "elog", false, "");
  // The bytes after "x" are a control character, a byte that is never valid in UTF-8, and the
  // three-byte form of U+2028; each takes a different branch of AppendJSONString.
  EXPECT_EQ(FormatLine(*bare, logLevelInfo, "x\x01\xff\xe2\x80\xa8", &site.loc),
            "{\n"
            "  \"file\": \"corelib/log/formatter_test.cc:" +
                std::to_string(site.line) +
                "\",\n"
                "  \"func\": \"CallSite\",\n"
                "  \"level\": \"info\",\n"
                "  \"msg\": \"x\\u0001\\ufffd\\u2028\"\n"
                "}\n");
}

TEST(CallerText, NamesAndPaths) {
  struct {
    const char* in;
    const char* want;
  } funcs[] = {
      {"void client::daemon::server::Server::ConnectTunnel(int)", "ConnectTunnel"},
      {"corelib::Result<void> corelib::log::logger::init(const corelib::log::logConf&)", "init"},
      {"int main()", "main"},
      {"void ns::Run(std::function<void(int)>)", "Run"},
      {"std::vector<int> ns::Make<std::map<int, int> >(int)", "Make<std::map<int, int> >"},
      {"ns::Worker::Start()::<lambda()>", "Start"},  // a lambda reports its enclosing function
      {"", ""},
  };
  for (const auto& c : funcs) EXPECT_EQ(shortFunctionName(c.in), c.want) << c.in;

  // Covers a cut path, one shorter than n, repeated slashes, n of zero and a bare file name.
  struct {
    const char* path;
    int n;
    const char* want;
  } paths[] = {
      {"/a/b/c/d/e", 3, "c/d/e"}, {"/a/b", 3, "a/b"}, {"a//b///c", 2, "b/c"}, {"/a/b", 0, "/a/b"}, {"x.cc", 3, "x.cc"},
  };
  for (const auto& c : paths) EXPECT_EQ(trimPathName(c.path, c.n), c.want) << c.path;
}

}  // namespace
}  // namespace corelib::log
