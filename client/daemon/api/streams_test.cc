// The feedback progress streams against fake core steps: the message
// sequence, where a failure ends it, the clean-up of the collected log
// slice and the refusal of attachments without a caller; and the status the
// monitor streams share.

#include "client/daemon/api/streams.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/api/service.h"
#include "client/daemon/api/shared_status.h"

namespace client::daemon::api {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A collected slice as the core makes it: one file in a private folder.
server::CollectedLogs FakeSlice() {
  // mkdtemp replaces the X characters in place, so the template has to be a writable string that
  // outlives the use of dir.
  std::string tmpl = (fs::temp_directory_path() / "streams-test-XXXXXX").string();
  const char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/zezed_runtime.log";
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the slice is handed on.
  std::ofstream(path) << "line\n";
  return server::CollectedLogs(dir, {path});
}

// Records every step; `fail` names the step that fails ("upload:<path>",
// "collect", "submit", "login", "send:<n>" for the n-th message).
struct Fake {
  // Empty means that no step fails.
  std::string fail;
  std::vector<std::string> sent;  // "<stage> <message> <current>/<total>"
  std::vector<std::string> steps;
  // Stays empty when the run ends before a slice is made, which the failure test uses to decide
  // whether there is a folder to check.
  std::string logDir;
  std::vector<std::string> submittedLogs, submittedAttachments;
  bool anyFeedbackID = false;

  // Carries a status code, so a test can tell an error passed on with its code from one without a
  // code, such as the login failure, which is expected as UNKNOWN.
  corelib::Err failure(const std::string& what) const {
    return corelib::Err(what + " refused").WithCode(static_cast<int>(StatusCode::FAILED_PRECONDITION));
  }

  // The functions capture this Fake by pointer, so it must outlive the returned table. Each core
  // step is recorded before its failure is decided, which is why a failing step is still the last
  // one in steps.
  FeedbackOps ops() {
    FeedbackOps o;
    o.requireLoggedIn = [this]() -> corelib::Result<void> {
      steps.push_back("login");
      if (fail == "login") return corelib::Fail(corelib::Err("not logged in yet"));
      return corelib::Ok();
    };
    o.collectLogs = [this](std::string_view start, std::string_view end) -> corelib::Result<server::CollectedLogs> {
      steps.push_back(fmt::format("collect {} {}", start, end));
      if (fail == "collect") return corelib::Fail(failure("collect"));
      auto slice = FakeSlice();
      // The folder's name is kept as text, so a test can look for the folder after the slice
      // itself is gone.
      logDir = slice.dir();
      return slice;
    };
    o.uploadLog = [this](const std::string& path) -> corelib::Result<std::string> {
      steps.push_back("log " + fs::path(path).filename().string());
      return "id-" + fs::path(path).filename().string();
    };
    o.uploadAttachment = [this](const std::string& path,
                                const server::Caller& caller) -> corelib::Result<std::string> {
      steps.push_back(fmt::format("attach {} as {}:{}", path, caller.uid, caller.gid));
      if (fail == "upload:" + path) return corelib::Fail(failure("upload"));
      return "id-" + fs::path(path).filename().string();
    };
    o.submit = [this](const std::vector<std::string>& logs,
                      const std::vector<std::string>& attachments) -> corelib::Result<void> {
      steps.push_back("submit");
      submittedLogs = logs;
      submittedAttachments = attachments;
      if (fail == "submit") return corelib::Fail(failure("submit"));
      return corelib::Ok();
    };
    o.send = [this](const cli::Feedback_Progress& p) {
      // The number is that of the message about to go out, and a failed one is not recorded: with
      // "send:3" two messages are in sent when the third is refused.
      if (fail == fmt::format("send:{}", sent.size() + 1)) return false;
      anyFeedbackID = anyFeedbackID || !p.feedback_id().empty();
      sent.push_back(fmt::format("{} {} {}/{}", static_cast<int>(p.stage()), p.message(), p.current(), p.total()));
      return true;
    };
    return o;
  }
};

FeedbackFlow Flow(bool withLog, std::vector<std::string> attachments, bool reply = false) {
  FeedbackFlow f;
  f.isReply = reply;
  f.withLog = withLog;
  // The fakes do not parse the times. One is written with Z and the other with an offset, and the
  // expected collect step shows both texts arriving unchanged.
  f.logStart = "2026-03-01T08:00:00Z";
  f.logEnd = "2026-03-01T09:00:00+01:00";
  f.attachPaths = std::move(attachments);
  // The uid and gid differ, so a mix-up of the two would show in the recorded "1000:1001".
  f.caller = server::Caller{1000, 1001, 4242};
  return f;
}

// Nine is one collecting message, two for each of the three files, then creating and done. The
// slice and both attachments share one count, hence 1/3 to 3/3, while messages outside the uploads
// keep the default 0/0.
TEST(FeedbackStream, LogAndTwoAttachmentsGiveNineMessagesInOrder) {
  Fake fake;
  auto r = RunFeedback(Flow(true, {"/a/x.png", "/b/y.txt"}), fake.ops());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(fake.sent, ElementsAre("1 collecting local logs 0/0",             //
                                     "2 uploading zezed_runtime.log 1/3",       //
                                     "3 uploaded zezed_runtime.log 1/3",        //
                                     "2 uploading x.png 2/3", "3 uploaded x.png 2/3",
                                     "2 uploading y.txt 3/3", "3 uploaded y.txt 3/3",
                                     "4 creating feedback 0/0", "5 feedback submitted 0/0"));
  EXPECT_THAT(fake.steps, ElementsAre("login", "collect 2026-03-01T08:00:00Z 2026-03-01T09:00:00+01:00",
                                      "log zezed_runtime.log", "attach /a/x.png as 1000:1001",
                                      "attach /b/y.txt as 1000:1001", "submit"));
  EXPECT_THAT(fake.submittedLogs, ElementsAre("id-zezed_runtime.log"));
  EXPECT_THAT(fake.submittedAttachments, ElementsAre("id-x.png", "id-y.txt"));
  EXPECT_FALSE(fake.anyFeedbackID);
  // RunFeedback has returned by now, so the slice it owned must have taken its folder along.
  EXPECT_FALSE(fs::exists(fake.logDir)) << "the collected slice outlived the stream";
}

TEST(FeedbackStream, WithoutLogAndFilesOnlyTheSubmissionIsReported) {
  struct Case {
    bool reply;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{false, {"4 creating feedback 0/0", "5 feedback submitted 0/0"}},
                        Case{true, {"4 submitting reply 0/0", "5 reply submitted 0/0"}}}) {
    Fake fake;
    // Flow still fills in the log times; with withLog false they must be ignored, which the
    // missing collect step proves.
    ASSERT_TRUE(RunFeedback(Flow(false, {}, c.reply), fake.ops()).has_value());
    EXPECT_THAT(fake.sent, ElementsAreArray(c.want));
    EXPECT_THAT(fake.steps, ElementsAre("login", "submit"));
    EXPECT_THAT(fake.submittedLogs, IsEmpty());
    EXPECT_THAT(fake.submittedAttachments, IsEmpty());
  }
}

// Where each failure ends the stream: the messages sent before it, the
// steps that ran, and the error passed on with its status.
TEST(FeedbackStream, TheFirstFailureEndsTheStreamAndTheSliceIsRemoved) {
  // One failing step with what must be seen after it: the messages that got out, the last core
  // step that ran, and the error's text and status.
  struct Case {
    std::string fail;
    std::vector<std::string> sent;
    std::string lastStep;
    std::string error;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"login", {}, "login", "not logged in yet", StatusCode::UNKNOWN},
      {"collect",
       {"1 collecting local logs 0/0"},
       "collect 2026-03-01T08:00:00Z 2026-03-01T09:00:00+01:00",
       "collect refused",
       StatusCode::FAILED_PRECONDITION},
      // The second attachment: the first stays uploaded, nothing is submitted.
      {"upload:/b/y.txt",
       {"1 collecting local logs 0/0", "2 uploading zezed_runtime.log 1/3", "3 uploaded zezed_runtime.log 1/3",
        "2 uploading x.png 2/3", "3 uploaded x.png 2/3", "2 uploading y.txt 3/3"},
       "attach /b/y.txt as 1000:1001",
       "upload refused",
       StatusCode::FAILED_PRECONDITION},
      {"submit",
       {"1 collecting local logs 0/0", "2 uploading zezed_runtime.log 1/3", "3 uploaded zezed_runtime.log 1/3",
        "2 uploading x.png 2/3", "3 uploaded x.png 2/3", "2 uploading y.txt 3/3", "3 uploaded y.txt 3/3",
        "4 creating feedback 0/0"},
       "submit",
       "submit refused",
       StatusCode::FAILED_PRECONDITION},
      // The caller went away after the second message: no upload runs.
      {"send:3",
       {"1 collecting local logs 0/0", "2 uploading zezed_runtime.log 1/3"},
       "log zezed_runtime.log",
       "send feedback progress: the call has ended",
       StatusCode::UNKNOWN},
      {"send:9",
       {"1 collecting local logs 0/0", "2 uploading zezed_runtime.log 1/3", "3 uploaded zezed_runtime.log 1/3",
        "2 uploading x.png 2/3", "3 uploaded x.png 2/3", "2 uploading y.txt 3/3", "3 uploaded y.txt 3/3",
        "4 creating feedback 0/0"},
       "submit",
       "send feedback progress: the call has ended",
       StatusCode::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // A fresh Fake for each case, since the message number behind "send:<n>" comes from what this
    // Fake has already recorded.
    Fake fake;
    fake.fail = c.fail;
    auto r = RunFeedback(Flow(true, {"/a/x.png", "/b/y.txt"}), fake.ops());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // The login and send errors have no code and come out as UNKNOWN; the coded ones must keep
    // FAILED_PRECONDITION on their way through RunFeedback.
    EXPECT_EQ(StatusFromErr(r.error()).error_code(), c.code);
    EXPECT_THAT(fake.sent, ElementsAreArray(c.sent));
    ASSERT_FALSE(fake.steps.empty());
    EXPECT_EQ(fake.steps.back(), c.lastStep);
    // No folder exists in the login and collect cases, so there is nothing to check for them.
    if (!fake.logDir.empty()) {
      EXPECT_FALSE(fs::exists(fake.logDir)) << "the collected slice was left behind";
    }
  }
}

TEST(FeedbackStream, AnAttachmentWithoutCallerIsRefusedBeforeItsPathIsTouched) {
  Fake fake;
  FeedbackFlow flow = Flow(true, {"/root/secret.txt"});
  flow.caller.reset();
  auto r = RunFeedback(flow, fake.ops());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(StatusFromErr(r.error()).error_code(), StatusCode::PERMISSION_DENIED);
  // The daemon's own slice is still its own to read; the caller's file is not.
  EXPECT_THAT(fake.steps, ElementsAre("login", "collect 2026-03-01T08:00:00Z 2026-03-01T09:00:00+01:00",
                                      "log zezed_runtime.log"));
  // The slice is item 1 and the file item 2. The message for the file goes out before the identity
  // is checked, so it is the last one although the upload function was not called.
  EXPECT_EQ(fake.sent.back(), "2 uploading secret.txt 2/2");
  EXPECT_FALSE(fs::exists(fake.logDir));
}

// However many monitor streams tick, the core's status is read once for
// all that ask while a read runs or within its age, and afresh after it.
TEST(SharedMonitorStatus, OneReadServesEveryStreamThatAsks) {
  // A clock the test moves by hand, so the age limit can be checked to the millisecond without
  // waiting.
  std::atomic<int64_t> nowMs{0};
  std::atomic<int> reads{0};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  SharedStatus status(
      [&] {
        // The read's number becomes the version it returns, so every answer tells which read it
        // came from.
        const int n = ++reads;
        std::unique_lock lock(m);
        // Holds the first read open until the test releases it, so that the other threads can ask
        // while it runs. The flag stays true afterwards, so later reads pass straight through.
        cv.wait(lock, [&] { return release; });
        cli::InfoRes r;
        r.set_version(std::to_string(n));
        return r;
      },
      std::chrono::milliseconds(900),
      [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); });

  // Sized up front and not resized, so each thread can write its own element without a lock.
  std::vector<std::string> got(20);
  std::vector<std::thread> streams;
  streams.emplace_back([&] { got[0] = status.Get().version(); });
  while (reads.load() == 0) std::this_thread::yield();
  // The first thread is already inside the read here, because the loop above waits for the counter
  // to move. i is captured by value, since the loop goes on changing its own.
  for (size_t i = 1; i < got.size(); ++i) streams.emplace_back([&, i] { got[i] = status.Get().version(); });
  // Gives the other nineteen time to ask during the read. One that comes later still gets the same
  // answer, because the clock stands at 0 and the result has no age.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // Set under the mutex, so the reader cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : streams) t.join();
  EXPECT_EQ(reads.load(), 1);
  EXPECT_THAT(got, ::testing::Each(std::string("1")));

  // The limit is 900 ms: at 899 the first result is still served, and at 900 a second read is
  // made. That read counts from 900, so at 1500 it is 600 ms old and is served again.
  nowMs = 899;
  EXPECT_EQ(status.Get().version(), "1");
  EXPECT_EQ(reads.load(), 1);
  nowMs = 900;
  EXPECT_EQ(status.Get().version(), "2");
  nowMs = 1500;
  EXPECT_EQ(status.Get().version(), "2");
  EXPECT_EQ(reads.load(), 2);
}

}  // namespace
}  // namespace client::daemon::api
