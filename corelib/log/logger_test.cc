/*
 * Exercises logging at two levels: a BackendLogger assembled from hand-made hooks, writer and
 * formatter, and named loggers from newLogger that write real files in a temporary directory. The
 * logger tests read those files back or capture descriptors 1 and 2, and match with patterns where
 * a time stamp makes the text vary. A Capture has to be opened before the log call whose output it
 * collects, and init comes before calls that rely on its settings. Timing, threads, process exit
 * and exceptions are covered by the later tests.
 */
#include "corelib/log/logger.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/log/formatter.h"
#include "corelib/log/test_util.h"

namespace corelib::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Capture;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;

// Counts how often it is formatted, to show that a message whose level is
// off is never built.
struct Counted {
  // Points at the test's own counter, so copies of the argument still add to one total. The
  // counter must outlive the log call.
  int* count;
};

}  // namespace
}  // namespace corelib::log

// Stands outside corelib::log because a template may be specialized only in a namespace that
// encloses it, and comes before the first call that logs a Counted. The int base supplies the
// parsing of the format spec.
template <>
struct fmt::formatter<corelib::log::Counted> : fmt::formatter<int> {
  template <typename Ctx>
  auto format(const corelib::log::Counted& c, Ctx& ctx) const {
    // Counts before printing: two Counted arguments sharing a counter at 0 come out as 1 and 2.
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace corelib::log {
namespace {

// Notes each call as "name:message" in a vector shared by several hooks, so one list shows both
// which hooks ran and in what order. A failing Recorder makes its note before it returns the
// error, so it leaves a trace as well.
class Recorder final : public Hook {
 public:
  Recorder(std::vector<std::string>* log, std::string name, std::vector<Level> levels, bool fail = false)
      : log_(log), name_(std::move(name)), levels_(std::move(levels)), fail_(fail) {}
  std::vector<Level> Levels() const override { return levels_; }
  Result<void> Fire(const Entry& e) override {
    log_->push_back(name_ + ":" + std::string(e.message));
    if (fail_) return Fail(Err("hook " + name_ + " broke"));
    return Ok();
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  std::vector<Level> levels_;
  bool fail_;
};

// Collects output in a string. With fail set it returns an error and appends nothing, so a lost
// write shows as a missing line.
class MemoryWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view d) override {
    if (fail) return Fail(Err("disk on fire"));
    text.append(d);
    return d.size();
  }
  std::string text;
  bool fail = false;
};

class FailingFormatter final : public Formatter {
 public:
  Result<void> Format(const Entry&, std::string&) const override { return Fail(Err("bad entry")); }
};

TEST(Backend, HooksRunInOrderAndFailuresAreReported) {
  std::vector<std::string> fired;
  auto out = std::make_shared<MemoryWriter>();
  // These settings give lines with neither prefix nor time stamp, so the output can be compared as
  // exact text.
  BackendLogger b(out, getStandardFormatter("", "x", false, true, ""), logLevelInfo);
  b.AddHook(std::make_shared<Recorder>(&fired, "one", std::vector<Level>{logLevelInfo, logLevelError}));
  b.AddHook(std::make_shared<Recorder>(&fired, "two", std::vector<Level>{logLevelInfo}, /*fail=*/true));
  b.AddHook(std::make_shared<Recorder>(&fired, "three", std::vector<Level>{logLevelInfo}));

  Capture err(2);
  b.Log(logLevelInfo, "m1", nullptr);
  b.Log(logLevelError, "m2", nullptr);
  b.Log(logLevelDebug, "m3", nullptr);  // level off: no hook, no write
  EXPECT_EQ(err.Take(), "Failed to fire hook: hook two broke\n");
  // Hook three never appears: the failure of two ends the hook run for m1. For m2 only one is
  // registered at the error level.
  EXPECT_EQ(fired, (std::vector<std::string>{"one:m1", "two:m1", "one:m2"}));
  EXPECT_EQ(out->text, "[INFO ]: m1 \n[ERROR]: m2 \n") << "a failed hook does not stop the entry";

  Capture err2(2);
  // The two faults are tested apart. m4 meets a broken writer; the writer then works again before
  // m5, so the loss of m5 can come only from the formatter.
  out->fail = true;
  b.Log(logLevelError, "m4", nullptr);
  b.SetFormatter(std::make_shared<FailingFormatter>());
  out->fail = false;
  b.Log(logLevelError, "m5", nullptr);
  EXPECT_EQ(err2.Take(), "Failed to write to log: disk on fire\nFailed to format entry: bad entry\n");
  EXPECT_EQ(out->text, "[INFO ]: m1 \n[ERROR]: m2 \n");
}

struct Files {
  TempDir dir;
  // For "rlog" this gives default_rlog.log in the temporary directory, the file a logger uses
  // until init names another.
  std::string Default(const std::string& name) const { return dir / ("default_" + name + ".log"); }
};

// Header of an info line without prefix. The time takes eight characters, as in 03:04:05, and the
// zone is Z or a sign with five characters, as in +02:00. Tests append the pattern of the message.
const char* kLine = R"(\[INFO \]\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[-+][0-9:]{5})\]: )";

// The name alone picks the defaults: rlog drops debug, alog writes it, plog drops info and adds
// the caller, and elog writes indented JSON.
TEST(Logger, DefaultsByName) {
  Files f;
  auto r = newLogger("rlog", f.Default("rlog"));
  auto a = newLogger("alog", f.Default("alog"));
  auto p = newLogger("plog", f.Default("plog"));
  auto e = newLogger("elog", f.Default("elog"));
  int built = 0;
  r->Debugf("not built {}", Counted{&built});
  r->Info("not", "built", Counted{&built}, Counted{&built});  // info is on: built once
  a->Debugf("api {}", 1);
  p->Infof("perf off {}", Counted{&built});
  p->Warnf("perf");
  e->Infof("entity");
  // Both counts come from the Info call. The Debugf on rlog and the Infof on plog lie below their
  // loggers' levels and leave their arguments unformatted.
  EXPECT_EQ(built, 2);
  EXPECT_THAT(ReadFile(f.Default("rlog")), MatchesRegex(std::string(kLine) + "notbuilt1 2 \n"));
  EXPECT_THAT(ReadFile(f.Default("alog")), MatchesRegex(R"(\[DEBUG\]\[[^]]+\]: api 1 )" "\n"));
  // The caller's line number stays a pattern, so edits to this test do not break it. TestBody is
  // the method that the TEST macro defines.
  EXPECT_THAT(ReadFile(f.Default("plog")), MatchesRegex(R"(\[WARN \]\[[^]]+\]: perf \(Caller:corelib/log/logger_test.cc:[0-9]+ TestBody\))" "\n"));
  std::string json = ReadFile(f.Default("elog"));
  EXPECT_THAT(json, HasSubstr("  \"level\": \"info\",\n  \"msg\": \"entity\",\n  \"prefix\": \"QMXLogger\",\n"));
}

TEST(Logger, CallShapes) {
  Files f;
  auto l = newLogger("alog", f.Default("alog"));
  l->Info("a", 1, 2, "b", 3.5);  // a blank only between two neighbours that are not texts
  // An Err does not count as a text here, so a blank parts it from the 1.
  l->Info(Err("x"), 1);
  l->Info(std::string("s"), std::string_view("v"), 'c');
  l->Info();
  l->Infof("no arguments");
  // fmt checks a plain format string at compile time; fmt::runtime puts the parsing off to the
  // call, which must work too.
  l->Infof(fmt::runtime("run {} time"), 1);
  std::string name = "kelm0";
  const std::string& ref = name;
  // Width applies to texts: "tmp" in {:>4} becomes " tmp", hence the two blanks before it in the
  // wanted message.
  l->Infof("{} {} {:>4}", name, ref, std::string("tmp"));
  std::string text = ReadFile(f.Default("alog"));
  std::vector<std::string> messages;
  std::istringstream in(text);
  // The header ends at the first "]: ", and adding 3 steps over it. This relies on each entry here
  // being a single line with a header.
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find("]: ") + 3));
  EXPECT_EQ(messages, (std::vector<std::string>{"a1 2b3.5 ", "x 1 ", "svc ", " ", "no arguments ", "run 1 time ",
                                                "kelm0 kelm0  tmp "}));
}

// A text or an error given as an argument, as a manager's error text is, is
// written escaped: one line, no terminal escape. The format's own line ends
// and a tool's output given as Lines keep their layout.
TEST(Logger, ArgumentsCannotForgeLines) {
  Files f;
  auto l = newLogger("alog", f.Default("alog"));
  const std::string forged = "x\n[zezed][INFO ][2026-12-16T00:00:00Z]: FORGED\x1b[2J";
  // A raw string, so its \n and \x1b are the backslash spellings expected in the file, while
  // forged holds a real line end and a real escape byte.
  const std::string want = R"(x\n[zezed][INFO ][2026-12-16T00:00:00Z]: FORGED\x1b[2J)";
  l->Errorf("call failed: {}", forged);
  l->Errorf("call failed: {}", std::string_view(forged));
  l->Errorf("call failed: {}", forged.c_str());
  l->Errorf("call failed: {}", Err(forged));
  // Escaping comes before padding: the three characters of the error become the four of a\rb, so
  // width 5 adds one blank, not two.
  l->Errorf("call failed: {:>5}", Err("a\rb"));
  l->Error(Err(forged));
  l->Error(forged, 1);
  // Lines lets line ends and tabs through but still escapes the escape byte. The entry therefore
  // reads back as three lines, of which only "own" has a header.
  l->Infof("own\nlines {}", Lines{"tool said\n\tthis\x1b"});
  const std::string text = ReadFile(f.Default("alog"));
  std::vector<std::string> messages;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The first "]: " belongs to the real header; the one inside the forged text stays in the
    // message. A continuation line has none and is kept whole.
    const size_t at = line.find("]: ");
    messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"call failed: " + want + " ", "call failed: " + want + " ",
                                                "call failed: " + want + " ", "call failed: " + want + " ",
                                                R"(call failed:  a\rb )", want + " ", want + "1 ",
                                                "own", "lines tool said", "\tthis\\x1b "}))
      << text;
}

TEST(Logger, DaemonSettingsGiveFilesAndStandardOutputs) {
  Files f;
  auto r = newLogger("rlog", f.Default("rlog"));
  logConf c;
  c.LogFile = f.dir / "runtime.log";
  c.FileLogLevel = "debug";
  c.StdLogLevel = "debug";
  c.MaxRotateFileNum = 100;
  c.MaxLogFileSize = 10485760;
  c.LogPrefix = "zezed";
  ASSERT_TRUE(r->init(c).has_value());
  EXPECT_TRUE(Exists(c.LogFile)) << "rotation creates the live file at once";

  Capture out(1);
  Capture err(2);
  r->Debugf("dbg {}", 1);
  r->Warnf("careful");
  r->Tracef("hidden");
  std::string o = out.Take(), e = err.Take();
  std::string file = ReadFile(c.LogFile);
  // Levels are split between the outputs: debug goes to descriptor 1 and warnings to descriptor 2,
  // while the file gets both in call order. MatchesRegex has to match the whole text, so a trace
  // line slipping through would fail these checks.
  EXPECT_THAT(o, MatchesRegex(R"(\[zezed\]\[DEBUG\]\[[^]]+\]: dbg 1 )" "\n"));
  EXPECT_THAT(e, MatchesRegex(R"(\[zezed\]\[WARN \]\[[^]]+\]: careful )" "\n"));
  EXPECT_THAT(file, MatchesRegex(R"(\[zezed\]\[DEBUG\]\[[^]]+\]: dbg 1 )" "\n" R"(\[zezed\]\[WARN \]\[[^]]+\]: careful )" "\n"));
  // Once init has named a LogFile, entries no longer reach the default file.
  EXPECT_EQ(ReadFile(f.Default("rlog")), "");

  // A file removed while running is created again by the next entry.
  std::filesystem::remove(c.LogFile);
  Capture out2(1);
  r->Infof("again");
  // The copy on standard output is taken and dropped, as the recreated file is what counts here.
  out2.Take();
  EXPECT_THAT(ReadFile(c.LogFile), MatchesRegex(R"(\[zezed\]\[INFO \]\[[^]]+\]: again )" "\n"));
}

TEST(Logger, StandardOutputsBeforePrefix) {
  Files f;
  auto r = newLogger("rlog", f.Default("rlog"));
  // LogPrefix stays empty, so init leaves the standard outputs with the formatter they started
  // with.
  logConf c;
  c.LogFile = f.dir / "runtime.log";
  ASSERT_TRUE(r->init(c).has_value());
  Capture err(2);
  r->Errorf("e");
  // The standard outputs' own formatter: prefix "QMXLogger" and colour.
  EXPECT_THAT(err.Take(), MatchesRegex("\\[QMXLogger\\]\\[\x1b\\[31mERROR\x1b\\[0m\\]\\[[^]]+\\]: e \n"));
}

TEST(Logger, InitFailuresKeepEarlierSteps) {
  Files f;
  struct Case {
    const char* name;
    std::string logger;
    logConf conf;
    // The exact error text; empty means that init has to succeed.
    std::string want;
  };
  logConf bad_level;
  bad_level.LogFile = f.dir / "r1.log";
  bad_level.FileLogLevel = "loud";
  logConf bad_format;
  bad_format.FileLogFormat = "xml";
  logConf bad_std_format;
  bad_std_format.StdLogFormat = "yaml";
  logConf bad_dir;
  bad_dir.LogFile = f.dir / "file/sub/x.log";
  // A plain file now stands where the path needs a directory, so creating file/sub fails at
  // "file". The temporary stream closes at the end of the statement.
  std::ofstream(f.dir / "file") << "not a directory";
  logConf std_on_api;
  std_on_api.StdLogLevel = "info";  // ignored: only the runtime log has standard outputs
  logConf bad_rotate;
  bad_rotate.LogFile = f.dir / "dirlog";
  bad_rotate.MaxLogFileSize = 5;
  // A directory takes the place of the log file. The wanted text is the one the rotation hook's
  // active() gives when open fails, trailing blank included.
  std::filesystem::create_directories(f.dir / "dirlog");

  const Case cases[] = {
      {"level", "rlog", bad_level, "not a valid log level: \"loud\""},
      {"format", "plog", bad_format, "unknown formatter type, supported < standard | json >"},
      {"std format", "rlog", bad_std_format, "unknown formatter type, supported < standard | json >"},
      {"directory", "alog", bad_dir,
       "can't mkdirall directory: path = " + (f.dir / "file/sub") + ", err = mkdir " + (f.dir / "file") +
           ": not a directory"},
      {"std level on api log", "alog", std_on_api, ""},
      {"rotation", "alog", bad_rotate,
       "could not open or create log file " + (f.dir / "dirlog") + ": open " + (f.dir / "dirlog") +
           ": is a directory "},
  };
  for (const Case& c : cases) {
    // A new logger for each case keeps the steps that one failed init did carry out from affecting
    // the next case.
    auto l = newLogger(c.logger, f.Default(c.logger));
    auto r = l->init(c.conf);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      // Stops the test here if init succeeded, since the result holds an error to read only when
      // it has no value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }

  // A bad file level: the runtime log already has its standard outputs and
  // its new file, but keeps its old level (info) and formatter.
  auto r = newLogger("rlog", f.Default("rlog"));
  // The prefix shows how far init got: had it reached the formatter, the lines below would carry
  // "zezed". Instead standard output still says QMXLogger and the file has no prefix.
  bad_level.LogPrefix = "zezed";
  ASSERT_FALSE(r->init(bad_level).has_value());
  Capture out(1);
  r->Debugf("dropped");
  r->Infof("kept");
  EXPECT_THAT(out.Take(), MatchesRegex("\\[QMXLogger\\]\\[\x1b\\[36mINFO \x1b\\[0m\\]\\[[^]]+\\]: kept \n"));
  EXPECT_THAT(ReadFile(bad_level.LogFile), MatchesRegex(std::string(kLine) + "kept \n"));
}

TEST(Logger, SecondInitReplacesTheRotation) {
  Files f;
  auto a = newLogger("alog", f.Default("alog"));
  logConf c;
  c.LogFile = f.dir / "api.log";
  c.MaxLogFileSize = 100;
  c.MaxRotateFileNum = 5;
  // Without time stamps both the text and the length of a line are fixed, so contents and rotation
  // points can be checked exactly.
  c.DisableTimestamp = true;
  c.LogPrefix = "p";
  ASSERT_TRUE(a->init(c).has_value());
  // The second init must replace the first rotation hook. With both in place the third line would
  // rotate twice: the second hook would move the still empty live file to copy 0 and push the
  // older lines to copy 1.
  ASSERT_TRUE(a->init(c).has_value());
  for (int i = 0; i < 3; ++i) a->Infof("{}", std::string(30, 'a' + i));  // 42-byte lines
  EXPECT_EQ(ReadFile(c.LogFile), "[p][INFO ]: " + std::string(30, 'c') + " \n");
  // A header of 12 bytes, 30 letters, a blank and a line end make 44 bytes. Two lines come to 88
  // and fit in 100; a third would make 132, so it rotates first.
  EXPECT_EQ(ReadFile(c.LogFile + ".rotated-0"),
            "[p][INFO ]: " + std::string(30, 'a') + " \n[p][INFO ]: " + std::string(30, 'b') + " \n");
  EXPECT_FALSE(Exists(c.LogFile + ".rotated-1"));
}

TEST(Logger, StdLevelNeedsMultiOutput) {
  Files f;
  auto a = newLogger("alog", f.Default("alog"));
  // A fresh alog has no standard outputs, so there is no level to change and the call must fail.
  auto r = a->setStdLogLevel("debug", std::chrono::nanoseconds(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no valid std logger, please enable multi output first ");
}

TEST(Logger, TimedLevelChangeReturns) {
  Files f;
  auto r = newLogger("rlog", f.Default("rlog"));
  ASSERT_TRUE(r->setFileLogLevel("debug", std::chrono::milliseconds(200)).has_value());
  r->Debugf("while debug");
  // Waits up to 100 times 20 ms, about ten times the 200 ms asked for. A slow machine gets time,
  // and a level that never returns fails the test instead of hanging it.
  for (int i = 0; i < 100 && r->levelEnabled(logLevelDebug); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The restoring line is written right after the level is back.
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = ReadFile(f.Default("rlog"));
    if (text.find("changed back") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r->Debugf("after");
  EXPECT_THAT(text, MatchesRegex(std::string(kLine) +
                                 R"(file log level temporarily changed to \[debug\], duration is \[200ms\] )" "\n"
                                 R"(\[DEBUG\]\[[^]]+\]: while debug )" "\n" +
                                 kLine + R"(file log level changed back to \[info\] after duration \[200ms\] )" "\n"));
  // text was read before the last Debugf, so equality shows that this entry was dropped and debug
  // is off again.
  EXPECT_EQ(ReadFile(f.Default("rlog")), text);
}

// The threads of this process now.
size_t ThreadCount() {
  size_t n = 0;
  // On Linux this directory has one entry for each thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A change for an hour waits on a task of the logger: the logger's end ends
// it, and no thread is left sleeping behind (nor later touches the logger).
TEST(Logger, TimedLevelChangeEndsWithTheLogger) {
  Files f;
  // Counted before the logger exists, so threads it starts at any point show up in the comparison.
  const size_t before = ThreadCount();
  auto r = newLogger("rlog", f.Default("rlog"));
  ASSERT_TRUE(r->setFileLogLevel("debug", std::chrono::hours(1)).has_value());
  // A second change while the first is still pending, so the logger's end has to deal with both.
  ASSERT_TRUE(r->setFileLogLevel("trace", std::chrono::hours(2)).has_value());
  EXPECT_GT(ThreadCount(), before);
  // Threads are counted straight after this, so they must be gone when reset returns. One merely
  // left to run out would still be asleep.
  r.reset();
  EXPECT_EQ(ThreadCount(), before);
}

TEST(Logger, FatalWritesEverythingThenExits) {
  Files f;
  auto r = newLogger("rlog", f.Default("rlog"));
  logConf c;
  c.LogFile = f.dir / "runtime.log";
  c.LogPrefix = "zezed";
  c.FileLogLevel = "panic";  // a fatal entry is then not written, but still ends the process
  ASSERT_TRUE(r->init(c).has_value());
  std::vector<int> exits;
  std::string file_at_exit;
  // Replaces the end of the process, so the test goes on after a fatal entry. Reading the file
  // inside the function shows what was on disk at the moment of exit.
  r->setExitFunc([&](int code) {
    exits.push_back(code);
    file_at_exit = ReadFile(c.LogFile);
  });
  Capture err(2);
  r->Fatalf("cannot go on: {}", Err("boom"));
  EXPECT_EQ(exits, std::vector<int>{1});
  // The file level "panic" keeps the fatal entry out of the file; standard error still gets it, as
  // checked next.
  EXPECT_EQ(file_at_exit, "");
  EXPECT_THAT(err.Take(), MatchesRegex(R"(\[zezed\]\[FATAL\]\[[^]]+\]: cannot go on: boom )" "\n"));

  // Fatal is more severe than error, so the file now takes the entry, and it must be there before
  // the exit function runs.
  ASSERT_TRUE(r->setFileLogLevel("error", std::chrono::nanoseconds(0)).has_value());
  Capture err2(2);
  r->Fatal("again");
  err2.Take();
  EXPECT_EQ(exits, (std::vector<int>{1, 1}));
  EXPECT_THAT(file_at_exit, MatchesRegex(R"(\[zezed\]\[FATAL\]\[[^]]+\]: again )" "\n"));

  // Panic writes, then unwinds the caller with the entry; the lock is free again.
  Capture err3(2);
  try {
    r->Panicf("broken {}", 7);
    // Reached only if Panicf returns, which it must not: callers rely on the exception to leave
    // the function.
    ADD_FAILURE() << "Panicf returned";
  } catch (const PanicError& p) {
    EXPECT_STREQ(p.what(), "broken 7");
    EXPECT_EQ(p.level(), logLevelPanic);
  }
  EXPECT_THAT(err3.Take(), HasSubstr("[PANIC]"));
  r->Errorf("still usable");
  EXPECT_THAT(ReadFile(c.LogFile), HasSubstr("still usable"));
}

TEST(Logger, FinishedLoggerIgnoresCalls) {
  Files f;
  auto r = newLogger("rlog", f.Default("rlog"));
  logConf c;
  // Standard output is enabled down to debug, so the silence checked below comes from finish and
  // not from a level.
  c.StdLogLevel = "debug";
  ASSERT_TRUE(r->init(c).has_value());
  r->finish();
  bool exited = false;
  // Set after finish on purpose: even a fatal entry must not call it any more.
  r->setExitFunc([&](int) { exited = true; });
  Capture out(1);
  Capture err(2);
  int built = 0;
  r->Infof("gone {}", Counted{&built});
  r->Errorf("gone");
  r->Fatalf("gone");
  EXPECT_EQ(out.Take() + err.Take(), "");
  // Arguments are not formatted either, so a call on a finished logger runs no formatter of the
  // caller's types.
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(exited);
  EXPECT_EQ(ReadFile(f.Default("rlog")), "");
  // A finished logger reports success from init, so late callers see no error.
  EXPECT_TRUE(r->init(c).has_value());
}

TEST(Logger, ConcurrentLinesStayWholeAndWithinTheLimit) {
  Files f;
  auto r = newLogger("alog", f.Default("alog"));
  logConf c;
  c.LogFile = f.dir / "api.log";
  c.MaxLogFileSize = 4096;
  // The 1600 lines of roughly 60 bytes fill some two dozen files of 4096 bytes, well under 100
  // copies. No copy is deleted, so the lines can all be counted.
  c.MaxRotateFileNum = 100;
  c.LogPrefix = "zezed";
  ASSERT_TRUE(r->init(c).has_value());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop goes on changing it; the logger is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) r->Infof("thread {} line {:04}", t, i);
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> files{c.LogFile};
  // Rotation numbers the copies from 0 without gaps here, so the first missing name ends the
  // search.
  for (int k = 0; Exists(c.LogFile + ".rotated-" + std::to_string(k)); ++k) {
    files.push_back(c.LogFile + ".rotated-" + std::to_string(k));
  }
  EXPECT_GT(files.size(), 10u);
  size_t lines = 0;
  for (const auto& file : files) {
    std::string text = ReadFile(file);
    EXPECT_LE(text.size(), 4096u) << file;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) {
      EXPECT_THAT(line, MatchesRegex(R"(\[zezed\]\[INFO \]\[[^]]+\]: thread [0-7] line [0-9]{4} )")) << file;
    }
  }
  // Torn or mixed lines fail the pattern above; lost or doubled ones show in this total of 8 times
  // 200.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Durations read as in Go: below a second one unit with a fraction, so 1500 ns is "1.5µs". From a
// minute up, smaller units stay even at zero, as in "2m0s" and "2h0m3s".
TEST(Duration, GoText) {
  using namespace std::chrono;
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},         {nanoseconds(999), "999ns"},        {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"}, {milliseconds(200), "200ms"},   {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},   {seconds(90), "1m30s"},             {minutes(2), "2m0s"},
      {hours(2) + seconds(3), "2h0m3s"}, {-seconds(5), "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

}  // namespace
}  // namespace corelib::log
