/*
 * Tests the feedback and file commands at two levels. The first tests call the input checks and
 * print functions directly, comparing full messages and full output, so a change of wording or
 * spacing fails them. The fixture tests start a gRPC server on a Unix socket in a temporary
 * directory, run whole command lines through a real handler and compare both the printed text and
 * what the server recorded. A fixture test scripts the fake daemon first, then runs the command,
 * then reads the recorded requests. The order of recorded calls shows which checks end a command
 * before the daemon is asked.
 */
#include "client/cli/headerless/feedback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/cli/headerless/root.h"
#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/testlib.h"

namespace client::cli::headerless {
namespace {

using namespace std::chrono_literals;

// Folds success and failure into one string, so a table row can hold either outcome in a single
// want column.
std::string errorOf(const corelib::Result<void>& r) { return r.has_value() ? "ok" : r.error().Message(); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// has its full size before the next line runs.
void writeFile(const std::string& path, size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }

TEST(FeedbackInput, TypeAndContent) {
  // Surrounding blanks and letter case are ignored, but the word must match whole: "bugs" is
  // refused below although it begins with a valid value.
  EXPECT_EQ(parseFeedbackType(" BUG\t").value(), 3);
  EXPECT_EQ(parseFeedbackType("Unclear").value(), 2);
  EXPECT_EQ(parseFeedbackType("suggestion").value(), 1);
  // The message quotes the text as given and lists the valid values in the order of their numbers,
  // 1 to 3.
  EXPECT_EQ(parseFeedbackType("bugs").error().Message(),
            "invalid feedback type \"bugs\"; valid values: suggestion, unclear, bug");
  EXPECT_EQ(parseFeedbackType("").error().Message(), "invalid feedback type \"\"; valid values: suggestion, unclear, bug");

  // 1000 characters of three bytes each, 3000 bytes in all: a limit applied to size() would refuse
  // this text.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xe4\xb8\xad";
  EXPECT_EQ(errorOf(checkFeedbackContent(std::string(1000, 'a'))), "ok");
  EXPECT_EQ(errorOf(checkFeedbackContent(wide)), "ok");  // characters, not bytes
  EXPECT_EQ(errorOf(checkFeedbackContent(std::string(1001, 'a'))), "feedback content must not exceed 1000 characters");
  // 0xff can't occur in valid UTF-8, so these 1001 bytes form no character at all. Counting them
  // one by one keeps a malformed text from slipping under the limit.
  EXPECT_EQ(errorOf(checkFeedbackContent(std::string(1001, '\xff'))),
            "feedback content must not exceed 1000 characters");  // an invalid byte is one character
}

TEST(FeedbackInput, LogWindow) {
  // t1 carries an offset and a fraction: it is 08:00:00.5Z, half a second after t0, while its
  // clock reading is an hour later. That gap tells a comparison of instants from one of strings.
  const std::string t0 = "2026-03-01T08:00:00Z", t1 = "2026-03-01T09:00:00.5+01:00";
  // The rows walk through the checks, with both ends of the 1 to 31 day range accepted and 0 and
  // 32 refused. The row ending at 09:00:00+01:00 is the same instant as t0, so an empty window is
  // refused, though as text the end sorts later. With both times empty the start is the one
  // reported.
  struct Case {
    LogWindow w;
    bool checkType;
    int64_t type;
    std::string want;
  } cases[] = {
      {{t0, "2026-03-01T09:00:00Z", 1}, true, 3, "ok"},
      {{t0, "2026-03-01T10:00:00+01:00", 31}, false, 0, "ok"},
      // Type first: a suggestion is refused even without a window; a reply has no type.
      {{"", "", 1}, true, 1, "log collection is only supported for bug reports"},
      {{"", "", 1}, false, 0, "log start time must be specified"},
      {{"2026-03-01 08:00:00Z", t0, 1}, true, 3,
       "invalid log start time: parsing time \"2026-03-01 08:00:00Z\" as RFC 3339: not in the form "
       "2006-01-02T15:04:05Z07:00"},
      {{"2026-03-01t08:00:00z", t0, 1}, true, 3,
       "invalid log start time: parsing time \"2026-03-01t08:00:00z\" as RFC 3339: not in the form "
       "2006-01-02T15:04:05Z07:00"},
      {{"2026-03-01T08:00:00", t0, 1}, true, 3,
       "invalid log start time: parsing time \"2026-03-01T08:00:00\" as RFC 3339: missing zone"},
      {{t0, "", 1}, true, 3, "log end time must be specified"},
      {{t0, "2026-02-30T08:00:00Z", 1}, true, 3,
       "invalid log end time: parsing time \"2026-02-30T08:00:00Z\" as RFC 3339: date out of range"},
      // Compared as instants: 09:00:00.5+01:00 is after 08:00:00Z by half a second.
      {{t0, t1, 1}, true, 3, "ok"},
      {{t1, t0, 1}, true, 3, "log start time must be before log end time"},
      {{t0, "2026-03-01T09:00:00+01:00", 1}, true, 3, "log start time must be before log end time"},
      {{t0, "2026-03-01T09:00:00Z", 0}, true, 3, "log expire days must be between 1 and 31"},
      {{t0, "2026-03-01T09:00:00Z", 32}, true, 3, "log expire days must be between 1 and 31"},
  };
  // The window is added to the failure text because the rows have no names; without it a failing
  // row could not be told from its neighbours.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(validateLogWindow(c.w, c.checkType, c.type)), c.want) << c.w.start << " " << c.w.end;
  }
}

TEST(FeedbackInput, Attachments) {
  testlib::TempDir dir;
  const std::string a = dir / "a.txt", b = dir / "Photo.PNG", big = dir / "big.txt", plain = dir / "README",
                    bad = dir / "CON.txt", link = dir / "link.txt", hard = dir / "hard.txt";
  writeFile(a, 10);
  writeFile(b, 10);
  // One byte over the 1572864 limit used below. That limit is 1.5 times 1048576, and the message
  // gives it as 1MB: whole megabytes, the fraction dropped.
  writeFile(big, 1572865);
  writeFile(plain, 1);
  writeFile(bad, 1);
  // Two further names for a.txt. A symbolic link can be resolved to its target's path, but a hard
  // link has a path of its own, so only the file's identity shows that it is the same file.
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
  const std::string missing = dir / "missing.txt";
  // Lower case, without dots. The name's extension is folded before the comparison but the list's
  // entries are not: Photo.PNG passes against "png" and is refused against "PNG".
  const std::vector<std::string> exts = {"txt", "png"};

  // A size of 0 and an empty list turn those limits off, so README passes without an extension in
  // the first row and is refused with extension "" once a list is given. CON.txt is refused even
  // with no limits set, since CON is a reserved device name on Windows. The duplicate rows show
  // that the test covers the whole list and not just neighbours: a and a are found with b between
  // them.
  struct Case {
    std::vector<std::string> paths;
    int64_t maxSize;
    std::vector<std::string> exts;
    std::string want;
  } cases[] = {
      {{a, b, plain, big}, 0, {}, "ok"},  // no limits at all
      {{a, b}, 1572864, exts, "ok"},      // extensions are compared lower-cased
      // Counted before anything is examined.
      {{missing, missing, missing, missing, missing, missing}, 0, {}, "at most 5 files may be attached, got 6"},
      {{a, missing}, 0, {}, "cannot access attachment \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {{dir.path()}, 0, {}, "attachment \"" + dir.path() + "\" is a directory, not a file"},
      {{bad}, 0, {}, "attachment \"" + bad + "\" has an unsupported file name"},
      {{big}, 1572864, {}, "attachment \"" + big + "\" exceeds the maximum size of 1MB"},
      {{plain}, 0, exts, "attachment \"" + plain + "\" has an unsupported file type \"\"; supported types: txt, png"},
      {{b}, 0, {"PNG"}, "attachment \"" + b + "\" has an unsupported file type \"png\"; supported types: PNG"},
      // One file under two names, the earlier name first.
      {{a, b, a}, 0, {}, "duplicate attachment: \"" + a + "\" and \"" + a + "\" refer to the same file"},
      {{link, a}, 0, {}, "duplicate attachment: \"" + link + "\" and \"" + a + "\" refer to the same file"},
      {{a, hard}, 0, {}, "duplicate attachment: \"" + a + "\" and \"" + hard + "\" refer to the same file"},
  };
  // front() needs at least one path in each row; an empty list can't be added here without
  // changing the failure text.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(validateAttachments(c.paths, c.maxSize, c.exts)), c.want) << c.paths.front();
  }
}

TEST(FeedbackOutput, ContentCutAtSixtyColumns) {
  const std::string cjk = "\xe4\xb8\xad";
  // One column short of the limit, so that a character two columns wide straddles it: 59 + 2 = 61.
  const std::string narrow59(59, 'a');
  // Width is counted in terminal columns, after escaping. The combining accent takes no column, so
  // it stays with the 60th letter and the cut falls before "b". In the last row 56 letters and the
  // four columns of the escaped byte make exactly 60, and "[2J" is dropped.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"two\nlines", "two lines"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(60, 'a') + "..."},
      // A wide character that would reach column 61 is left out and its
      // place filled with a blank.
      {narrow59 + cjk + "more", narrow59 + " ..."},
      {std::string(30, 'a') + std::string(30, 'e') + "\xcc\x81" + "b", std::string(30, 'a') + std::string(30, 'e') +
                                                                            "\xcc\x81..."},
      // Escaped, then measured: a tab would break the table's columns.
      {"tab\there\x1b[2J", "tab\\there\\x1b[2J"},
      {std::string(56, 'a') + "\x1b[2J", std::string(56, 'a') + "\\x1b..."},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateFeedbackContent(c.content), c.want) << c.content;
}

TEST(FeedbackOutput, ListAlignsWideAndCombiningCharacters) {
  // With no entries the heading, its rule and the total still appear, and the columns shrink to
  // the width of their headings.
  Feedback::List list;
  std::ostringstream empty;
  printFeedbackList(empty, list);
  EXPECT_EQ(empty.str(),
            "ID  CreatedAt  Type  Status  Content\n"
            "--  ---------  ----  ------  -------\n"
            "\nTotal feedbacks: 0\n");

  // Adds one entry; the creation time is the same for all rows, so the differences in padding come
  // from the other columns.
  auto add = [&](std::string id, int64_t type, bool replied, std::string content) {
    auto* s = list.add_feedbacks();
    s->set_id(std::move(id));
    s->set_created_at("2026-01-02T03:04:05Z");
    s->set_type(type);
    s->set_replied(replied);
    s->set_content(std::move(content));
  };
  add("fb-1", 3, false, "tunnel drops\nevery hour");
  // The widest id sets the first column: three narrow and two wide characters make 7 columns,
  // though they are 9 bytes. With the gap of two, "ID" is followed by 7 blanks.
  add("fb-\xe4\xb8\xad\xe6\x96\x87", 1, true, "\xe4\xb8\xad\xe6\x96\x87 content");
  // The accent adds two bytes but no column, so this id is 4 wide and gets 3 + 2 = 5 blanks. Type
  // 9 has no name and shows as Unknown, and the content goes through the 60 column cut.
  add("fb-e\xcc\x81", 9, false, std::string(59, 'x') + "\xe4\xb8\xad" + "tail");
  std::ostringstream out;
  printFeedbackList(out, list);
  EXPECT_EQ(out.str(),
            "ID       CreatedAt             Type        Status         Content\n"
            "--       ---------             ----        ------         -------\n"
            "fb-1     2026-01-02T03:04:05Z  Bug Report  Pending Reply  tunnel drops every hour\n"
            "fb-\xe4\xb8\xad\xe6\x96\x87  2026-01-02T03:04:05Z  Suggestion  Replied        \xe4\xb8\xad\xe6\x96\x87 content\n"
            "fb-e\xcc\x81     2026-01-02T03:04:05Z  Unknown     Pending Reply  " +
                std::string(59, 'x') + " ...\n"
            "\nTotal feedbacks: 3\n");
}

TEST(FeedbackOutput, Details) {
  Feedback fb;
  fb.set_id("fb-1");
  fb.set_created_at("2026-01-02T03:04:05Z");
  fb.set_type(2);
  // The detail view keeps the line break, where the list view turns it into a blank.
  fb.set_content("first line\nsecond line");
  fb.set_replied(true);
  auto* f = fb.add_files();
  f->set_id("f1");
  f->set_name("a.txt");
  f = fb.add_files();
  f->set_id("f2");
  f->set_name("b.png");
  // mutable_log_info creates the sub-message, and its presence is what brings out the Log lines.
  // The expired flag isn't set here, so it prints as false.
  fb.mutable_log_info()->set_start_time("2026-01-01T00:00:00Z");
  fb.mutable_log_info()->set_end_time("2026-01-01T01:00:00Z");
  auto* r = fb.add_replies();
  r->set_created_at("2026-01-03T00:00:00Z");
  r->set_content("thanks");
  // This flag chooses the name in the reply's heading: "Admin" here, "You" for the next reply,
  // which leaves it unset.
  r->set_from_admin(true);
  r = fb.add_replies();
  r->set_created_at("2026-01-04T00:00:00Z");
  r->set_content("more");
  // An id without a name prints as "(f3)", with nothing before the bracket.
  r->add_files()->set_id("f3");
  r->mutable_log_info()->set_expired(true);  // no times: no range line
  std::ostringstream out;
  printFeedback(out, fb);
  EXPECT_EQ(out.str(),
            "ID:        fb-1\n"
            "CreatedAt: 2026-01-02T03:04:05Z\n"
            "Type:      Unclear Function\n"
            "Status:    Replied\n"
            "Content:   first line\nsecond line\n"
            "Files:     a.txt(f1), b.png(f2)\n"
            "Log:       expired=false\n"
            "           Range: 2026-01-01T00:00:00Z ~ 2026-01-01T01:00:00Z\n"
            "\nReplies (2):\n"
            "  [1] Admin at 2026-01-03T00:00:00Z\n"
            "      thanks\n"
            "  [2] You at 2026-01-04T00:00:00Z\n"
            "      more\n"
            "      Files: (f3)\n"
            "      Log:   expired=true\n");

  // An empty message keeps its five labelled lines, while the Files, Log and Replies sections
  // disappear altogether.
  Feedback bare;
  std::ostringstream out2;
  printFeedback(out2, bare);
  EXPECT_EQ(out2.str(), "ID:        \nCreatedAt: \nType:      Unknown\nStatus:    Pending Reply\nContent:   \n");
}

// A daemon that records what the commands send and answers from a script.
class FakeDaemon final : public CLI::Service {
 public:
  // Guards calls. The handlers run on the server's threads, while the tests set the script fields
  // before a command and read the recorded requests after it has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  Feedback::SubmitReq submit;
  Feedback::ReplyReq reply;
  File::DownloadReq download;
  std::string uploadPath;
  // Empty by default, which means no size limit and no list of extensions.
  File::Config config;
  std::vector<Feedback::Progress> progress;
  // The status that ends a progress stream, sent after all scripted messages. A test sets it to
  // fail a command that has already printed progress.
  grpc::Status final = grpc::Status::OK;

  grpc::Status GetFileConfig(grpc::ServerContext*, const Empty*, File::Config* res) override {
    note("GetFileConfig");
    *res = config;
    return grpc::Status::OK;
  }
  grpc::Status SubmitFeedback(grpc::ServerContext*, const Feedback::SubmitReq* req,
                              grpc::ServerWriter<Feedback::Progress>* w) override {
    note("SubmitFeedback");
    submit = *req;
    return stream(w);
  }
  grpc::Status ReplyFeedback(grpc::ServerContext*, const Feedback::ReplyReq* req,
                             grpc::ServerWriter<Feedback::Progress>* w) override {
    note("ReplyFeedback");
    reply = *req;
    return stream(w);
  }
  grpc::Status UploadFile(grpc::ServerContext*, const File::UploadReq* req, File::Id* res) override {
    note("UploadFile");
    uploadPath = req->path();
    res->set_id("file-1");
    return grpc::Status::OK;
  }
  grpc::Status DownloadFile(grpc::ServerContext*, const File::DownloadReq* req, File::DownloadRes* res) override {
    note("DownloadFile");
    download = *req;
    // Builds the answer from the requested folder, so the path the command prints shows both what
    // was sent and that the reply was used.
    res->set_path(req->save_path() + "/x.txt");
    return grpc::Status::OK;
  }
  grpc::Status DeleteFeedback(grpc::ServerContext*, const Feedback::Id* req, Empty*) override {
    // Recorded before the outcome is chosen, so a refused deletion appears in calls too.
    note("DeleteFeedback " + req->id());
    if (req->id() == "gone") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such feedback");
    return grpc::Status::OK;
  }

 private:
  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Shared by submit and reply: the messages go out first and the status last, so the client sees
  // the progress before it learns of a failure.
  grpc::Status stream(grpc::ServerWriter<Feedback::Progress>* w) {
    for (const auto& p : progress) w->Write(p);
    return final;
  }
};

class FeedbackCommands : public ::testing::Test {
 protected:
  // The server must listen before the handler is set up on the same socket path. Changing
  // directory comes last and lets the tests name files by relative paths, which the commands must
  // then make absolute.
  void SetUp() override {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + (dir_ / "kelmarc.sock"), grpc::InsecureServerCredentials());
    b.RegisterService(&daemon_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    handler::Options o;
    o.socketPath = dir_ / "kelmarc.sock";
    handler_ = std::move(handler::Handler::Init(o).value());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow. The deadline lets a call still running finish within a second before it is cancelled.
  void TearDown() override {
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // Runs one command line: its output, then "ok" or the failure text.
  std::string run(const std::vector<std::string>& args) {
    // A new command tree is built for each run, so flags given in one run don't carry over to the
    // next. Output comes before the outcome in the result, which lets one comparison cover
    // progress lines followed by an error.
    std::ostringstream out;
    LineReader in(-1);
    auto hl = Init(*handler_, out, in);
    auto r = (*hl)->Execute(args);
    return out.str() + (r.has_value() ? "ok" : r.error().Message());
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard l(daemon_.mu);
    return daemon_.calls;
  }

  // The defaults suit stages that carry no counter or id, such as collecting logs or creating.
  static Feedback::Progress stage(Feedback::Progress::Stage s, std::string msg, int64_t cur = 0, int64_t total = 0,
                                  std::string id = "") {
    Feedback::Progress p;
    p.set_stage(s);
    p.set_message(std::move(msg));
    p.set_current(cur);
    p.set_total(total);
    p.set_feedback_id(std::move(id));
    return p;
  }

  // Members are destroyed in reverse order: the handler goes before the server, and the server
  // before the service it was given by pointer. Keep this order when adding fields.
  testlib::TempDir dir_;
  FakeDaemon daemon_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<handler::Handler> handler_;
  std::string oldCwd_;
};

TEST_F(FeedbackCommands, SubmitSendsAbsolutePathsAndPrintsProgress) {
  writeFile(dir_ / "a.txt", 3);
  ::mkdir((dir_ / "sub").c_str(), 0755);
  writeFile(dir_ / "sub/b.png", 3);
  daemon_.config.set_max_file_size(1024);
  daemon_.config.add_supported_extensions("txt");
  daemon_.config.add_supported_extensions("png");
  using P = Feedback::Progress;
  // The log counts as the first upload, hence 3 in total for two attachments. The uploaded and
  // unspecified stages print nothing, and the creating stage prints a fixed "Submitting..." in
  // place of its message.
  daemon_.progress = {stage(P::STAGE_COLLECTING_LOG, "collecting local logs"),
                      stage(P::STAGE_UPLOADING, "uploading zezed_runtime.log", 1, 3),
                      stage(P::STAGE_UPLOADED, "uploaded zezed_runtime.log", 1, 3),
                      stage(P::STAGE_UPLOADING, "uploading a.txt", 2, 3),
                      stage(P::STAGE_UNSPECIFIED, "ignored"),
                      stage(P::STAGE_UPLOADING, "uploading b.png", 3, 3),
                      stage(P::STAGE_CREATING, "creating feedback"),
                      stage(P::STAGE_DONE, "feedback submitted", 0, 0, "fb-7")};
  EXPECT_EQ(run({"feedback", "submit", "-t", "Bug", "-c", "it broke", "--attach", "a.txt", "--attach",
                 "./sub/../sub/b.png", "--with-log", "--log-start", "2026-01-01T00:00:00Z", "--log-end",
                 "2026-01-01T01:00:00Z", "--log-expire-days", "7"}),
            "Collecting local logs...\n"
            "[1/3] uploading zezed_runtime.log\n"
            "[2/3] uploading a.txt\n"
            "[3/3] uploading b.png\n"
            "Submitting...\n"
            "Done. Feedback id: fb-7\n"
            "ok");
  const auto& s = daemon_.submit;
  EXPECT_EQ(s.type(), 3);
  EXPECT_EQ(s.content(), "it broke");
  ASSERT_EQ(s.attach_paths_size(), 2);
  // Relative arguments arrive absolute and tidied: "./sub/../sub/b.png" becomes sub/b.png below
  // the working directory.
  EXPECT_EQ(s.attach_paths(0), dir_ / "a.txt");
  EXPECT_EQ(s.attach_paths(1), dir_ / "sub/b.png");
  EXPECT_TRUE(s.with_log());
  EXPECT_EQ(s.log_start(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(s.log_end(), "2026-01-01T01:00:00Z");
  EXPECT_EQ(s.log_expire_days(), 7);
  // The limits are fetched before the stream opens, because the attachments are checked against
  // them first.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GetFileConfig", "SubmitFeedback"}));
}

TEST_F(FeedbackCommands, RefusedInputReachesNoStream) {
  writeFile(dir_ / "a.txt", 3);
  writeFile(dir_ / "a.exe", 3);
  daemon_.config.add_supported_extensions("txt");
  const std::vector<std::string> submit = {"feedback", "submit", "-t", "suggestion", "-c", "x"};
  // Works on a copy of the base command, so the extra flags of one case don't reach the next.
  auto with = [&](std::vector<std::string> extra) {
    auto args = submit;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  EXPECT_EQ(run(with({"--attach", "a.exe"})),
            "attachment \"a.exe\" has an unsupported file type \"exe\"; supported types: txt");
  EXPECT_EQ(run(with({"--with-log"})), "log collection is only supported for bug reports");
  // Both the content and the attachment are bad here. The content is reported, and the limits are
  // not fetched for this run, so the content check comes before the attachment check.
  EXPECT_EQ(run({"feedback", "reply", "--id", "fb-1", "-c", std::string(1001, 'x'), "--attach", "a.exe"}),
            "feedback content must not exceed 1000 characters");
  EXPECT_EQ(run({"feedback", "reply", "--id", "fb-1", "-c", "x", "--with-log", "--log-start", "2026-01-01T00:00:00Z"}),
            "log end time must be specified");
  // Only the attachment check asked for the limits; no stream was opened.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GetFileConfig"}));
}

TEST_F(FeedbackCommands, ReplyAndItsFailureAfterProgress) {
  writeFile(dir_ / "a.txt", 3);
  using P = Feedback::Progress;
  // One message and then an error: the line already printed stays, and the failure text is the
  // status message unchanged.
  daemon_.progress = {stage(P::STAGE_UPLOADING, "uploading a.txt", 1, 1)};
  daemon_.final = grpc::Status(grpc::StatusCode::UNKNOWN, "failed to upload file a.txt: boom");
  // Without --with-log the window goes as typed and is not checked.
  EXPECT_EQ(run({"feedback", "reply", "--id", "fb-1", "-c", "more", "--attach", "a.txt", "--log-start", "soon"}),
            "[1/1] uploading a.txt\nfailed to upload file a.txt: boom");
  EXPECT_EQ(daemon_.reply.id(), "fb-1");
  EXPECT_EQ(daemon_.reply.content(), "more");
  EXPECT_EQ(daemon_.reply.attach_paths(0), dir_ / "a.txt");
  EXPECT_FALSE(daemon_.reply.with_log());
  EXPECT_EQ(daemon_.reply.log_start(), "soon");
  // The flag was not given, so this is its default.
  EXPECT_EQ(daemon_.reply.log_expire_days(), 1);

  // A reply's final message carries no id, and the line shrinks to "Done." without one.
  daemon_.progress = {stage(P::STAGE_CREATING, "submitting reply"), stage(P::STAGE_DONE, "reply submitted")};
  daemon_.final = grpc::Status::OK;
  EXPECT_EQ(run({"feedback", "reply", "--id", "fb-1", "-c", "ok"}), "Submitting...\nDone.\nok");
  // The fake daemon overwrites the whole request at each call, so the attachment of the earlier
  // reply can't linger here.
  EXPECT_EQ(daemon_.reply.attach_paths_size(), 0);
}

TEST_F(FeedbackCommands, DeleteAndFileCommands) {
  EXPECT_EQ(run({"feedback", "delete", "--id", "fb-3"}), "Successfully deleted feedback: fb-3\nok");
  EXPECT_EQ(run({"feedback", "delete", "--id", "gone"}), "no such feedback");
  // A missing required flag ends the command before it reaches the daemon, which is why the list
  // of calls below has no entry for it.
  EXPECT_EQ(run({"feedback", "info"}), "required flag(s) \"id\" not set");

  // No such file was created: the command makes the path absolute and judges its name, but doesn't
  // test whether the file exists.
  EXPECT_EQ(run({"file", "upload", "-f", "notes/report.txt"}), "Uploaded. File id: file-1\nok");
  EXPECT_EQ(daemon_.uploadPath, dir_ / "notes/report.txt");
  // A trailing slash: the name judged is the last folder's.
  EXPECT_EQ(run({"file", "upload", "-f", "x/CON/"}), "file \"x/CON/\" has an unsupported file name");
  EXPECT_EQ(run({"file", "upload", "-f", ""}), "file \"\" has an unsupported file name");

  EXPECT_EQ(run({"file", "download", "--file-id", "f1"}), "Downloaded to: " + dir_.path() + "/x.txt\nok");
  EXPECT_EQ(daemon_.download.module(), File::DownloadReq::MODULE_FEEDBACK);
  EXPECT_EQ(daemon_.download.save_path(), dir_.path());  // the working directory
  EXPECT_EQ(daemon_.download.module_id(), "");
  EXPECT_FALSE(daemon_.download.compressed());
  // Neither folder exists, so "out/.." is removed by working on the text of the path, not by
  // looking at the disk.
  EXPECT_EQ(run({"file", "download", "--file-id", "f2", "--module-id", "fb-1", "-o", "out/../dl", "--compressed"}),
            "Downloaded to: " + dir_.path() + "/dl/x.txt\nok");
  EXPECT_EQ(daemon_.download.save_path(), dir_ / "dl");
  EXPECT_EQ(daemon_.download.module_id(), "fb-1");
  EXPECT_TRUE(daemon_.download.compressed());
  EXPECT_EQ(run({"file", "download", "--file-id", "f1", "--module", "Feedback"}), "unsupported module \"Feedback\"");
  // The refused uploads and the unsupported module left no entry, so those names were judged
  // before any call. The upload also went out without asking for the file limits.
  EXPECT_EQ(calls(), (std::vector<std::string>{"DeleteFeedback fb-3", "DeleteFeedback gone", "UploadFile",
                                               "DownloadFile", "DownloadFile"}));
}

}  // namespace
}  // namespace client::cli::headerless
