// "feedback": submit a feedback with attachments and, for bug reports, a
// window of the daemon's log; reply, list, show and delete. Every input
// test runs before the stream opens, so a refused request uploads nothing.
#include "client/cli/headerless/feedback.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "client/cli/headerless/root.h"
#include "client/cli/headerless/shown.h"
#include "client/cli/headerless/table.h"
#include "client/cli/headerless/width.h"
#include "corelib/base/quote.h"
#include "corelib/base/rfc3339.h"
#include "utils/filename.h"

namespace client::cli::headerless {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;
using corelib::Quote;

namespace {

// Measured in terminal columns, not bytes. The "..." of a shortened text comes on top, which makes
// that cell 63 wide.
constexpr size_t kContentColumns = 60;

// Counts decoded characters, not bytes: "é" in UTF-8 is two bytes but one character. DecodeRune
// reports through len how far to move on.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    corelib::DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the detour through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += sep;
    out += e;
  }
  return out;
}

// The user's attachment paths, made absolute in kelmarc's working directory
// (the daemon has its own).
corelib::Result<std::vector<std::string>> absolutePaths(const std::vector<std::string>& paths) {
  // The order of the paths is kept, and the first one that cannot be resolved fails the whole
  // list.
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto abs = handler::Abs(p);
    if (!abs.has_value()) return Fail(corelib::Wrapf(abs.error(), "failed to resolve path {}", p));
    out.push_back(std::move(*abs));
  }
  return out;
}

// The request fields submit and reply share, with every check done first.
struct Common {
  std::vector<std::string> attachPaths;
  bool withLog = false;
  // Filled from the flags even when withLog is false, but checked only when it is true.
  LogWindow window;
};

// Runs the checks in a fixed order: file limits, attachments, log window, then absolute paths.
// With checkType false the type argument is ignored, which is how reply, having no type, calls it.
corelib::Result<Common> checkCommon(Headerless& h, const FlagValues& flags, bool checkType, int64_t type) {
  Common c;
  const auto& attach = flags.StringArray("attach");
  int64_t maxFileSize = 0;
  std::vector<std::string> extensions;
  // The limits are fetched only when there is something to attach, so a request without files does
  // not depend on that call.
  if (!attach.empty()) {
    auto cfg = h.handler().GetFileConfig();
    if (!cfg.has_value()) return Fail(cfg.error());
    maxFileSize = cfg->max_file_size();
    extensions.assign(cfg->supported_extensions().begin(), cfg->supported_extensions().end());
  }
  if (auto r = validateAttachments(attach, maxFileSize, extensions); !r.has_value()) return Fail(r.error());
  c.withLog = flags.Bool("with-log");
  c.window = LogWindow{flags.String("log-start"), flags.String("log-end"), flags.Int64("log-expire-days")};
  if (c.withLog) {
    if (auto r = validateLogWindow(c.window, checkType, type); !r.has_value()) return Fail(r.error());
  }
  // Converted after validation, so the messages from validateAttachments quote the paths as the
  // user typed them.
  auto abs = absolutePaths(attach);
  if (!abs.has_value()) return Fail(abs.error());
  c.attachPaths = std::move(*abs);
  return c;
}

// A template because the submit and reply requests are separate types that share these setter
// names.
template <typename Req>
void fillCommon(Req& req, const std::string& content, const Common& c) {
  req.set_content(content);
  for (const auto& p : c.attachPaths) req.add_attach_paths(p);
  // The window travels as typed, also without logs.
  req.set_with_log(c.withLog);
  req.set_log_start(c.window.start);
  req.set_log_end(c.window.end);
  req.set_log_expire_days(c.window.expireDays);
}

// Takes the result of opening the stream, so a failed open returns here before any progress is
// printed. The parameter owns the stream and keeps it alive while it is rendered.
Result<void> runStream(std::ostream& out, Result<std::unique_ptr<handler::FeedbackStream>> stream) {
  if (!stream.has_value()) return Fail(stream.error());
  return renderFeedbackProgress(out, **stream);
}

constexpr const char* kAttachUsage =
    "Local file to attach; repeat for multiple files (max 5 files; per-file size and type limits are set by the "
    "server, see 'show config --file')";

// The log flags are not marked as required because the need for them depends on --with-log, which
// the parser does not weigh; validateLogWindow enforces it at run time. The default of 1 day
// already lies within its range of 1 to 31.
void addLogFlags(Command& cmd, const char* withLogUsage) {
  cmd.BoolFlag("with-log", 0, withLogUsage);
  cmd.StringFlag("log-start", 0, "", "Log range lower bound (RFC3339); required with --with-log");
  cmd.StringFlag("log-end", 0, "", "Log range upper bound (RFC3339); required with --with-log");
  cmd.Int64Flag("log-expire-days", 0, 1,
                "Days the uploaded logs should be retained; required with --with-log, default 1 day");
}

void newFeedbackSubmitCmd(Headerless& h, Command& fb) {
  Command& cmd = fb.AddCommand("submit", "Submit a new feedback");
  cmd.longText =
      "Submit a new feedback. The daemon uploads any attachments and, when\n"
      "--with-log is set, collects and uploads the local client logs. Progress is shown\n"
      "as each step runs.\n"
      "\n"
      "Examples:\n"
      "  kelmarc feedback submit --type bug --content \"tunnel drops every hour\"\n"
      "  kelmarc feedback submit --type suggestion --content \"please add split tunneling\"\n"
      "  kelmarc feedback submit --type bug --content \"crash on connect\" --attach /tmp/screenshot.png";
  // Required means only that the flag was given; whether its value is a known type is decided in
  // the callback.
  cmd.StringFlag("type", 't', "", "Feedback type (suggestion, unclear, bug)").required = true;
  cmd.StringFlag("content", 'c', "", "Feedback content").required = true;
  cmd.StringArrayFlag("attach", 0, kAttachUsage);
  addLogFlags(cmd, "Collect and attach local client logs, only allowed for bug report feedback");
  // The type and content checks need nothing from the daemon, so they come before checkCommon,
  // which may have to ask it for the file limits. The request is built and sent only after all of
  // them pass.
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    auto type = parseFeedbackType(inv.flags.String("type"));
    if (!type.has_value()) return Fail(type.error());
    const std::string& content = inv.flags.String("content");
    if (auto r = checkFeedbackContent(content); !r.has_value()) return r;
    // Passing true restricts log collection to bug reports; any other type together with
    // --with-log is refused.
    auto common = checkCommon(h, inv.flags, true, *type);
    if (!common.has_value()) return Fail(common.error());
    Feedback::SubmitReq req;
    req.set_type(*type);
    fillCommon(req, content, *common);
    return runStream(inv.out, h.handler().SubmitFeedback(req));
  };
}

void newFeedbackListCmd(Headerless& h, Command& fb) {
  Command& cmd = fb.AddCommand("list", "List your feedbacks");
  cmd.longText = "List the feedbacks submitted under the current account.";
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    auto list = h.handler().ListFeedbacks();
    if (!list.has_value()) return Fail(list.error());
    printFeedbackList(inv.out, *list);
    return {};
  };
}

void newFeedbackInfoCmd(Headerless& h, Command& fb) {
  Command& cmd = fb.AddCommand("info", "Get feedback details");
  cmd.longText = "Get a feedback's full details, including its replies, by id.";
  cmd.StringFlag("id", 0, "", "feedback id").required = true;
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    auto f = h.handler().GetFeedbackById(inv.flags.String("id"));
    if (!f.has_value()) return Fail(f.error());
    printFeedback(inv.out, *f);
    return {};
  };
}

void newFeedbackReplyCmd(Headerless& h, Command& fb) {
  Command& cmd = fb.AddCommand("reply", "Reply to a feedback");
  cmd.longText =
      "Reply to one of your feedbacks by id, optionally attaching local files.\n"
      "When --with-log is set the daemon also collects and uploads the local client\n"
      "logs. Progress is shown as each step runs.";
  cmd.StringFlag("id", 0, "", "Id of the feedback to reply to").required = true;
  cmd.StringFlag("content", 'c', "", "Reply content").required = true;
  cmd.StringArrayFlag("attach", 0, kAttachUsage);
  addLogFlags(cmd, "Collect and attach local client logs");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    const std::string& content = inv.flags.String("content");
    if (auto r = checkFeedbackContent(content); !r.has_value()) return r;
    // A reply carries no type, so the bug report restriction is switched off and the 0 is never
    // looked at.
    auto common = checkCommon(h, inv.flags, false, 0);
    if (!common.has_value()) return Fail(common.error());
    Feedback::ReplyReq req;
    req.set_id(inv.flags.String("id"));
    fillCommon(req, content, *common);
    return runStream(inv.out, h.handler().ReplyFeedback(req));
  };
}

void newFeedbackDeleteCmd(Headerless& h, Command& fb) {
  Command& cmd = fb.AddCommand("delete", "Delete a feedback");
  cmd.longText = "Delete one of your feedbacks by id.";
  cmd.StringFlag("id", 0, "", "Id of the feedback to delete").required = true;
  // The confirmation is printed only after the deletion has succeeded, and repeats the id as the
  // user gave it.
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    const std::string& id = inv.flags.String("id");
    if (auto r = h.handler().DeleteFeedback(id); !r.has_value()) return r;
    inv.out << fmt::format("Successfully deleted feedback: {}\n", id);
    return {};
  };
}

}  // namespace

// Help lists commands in the order they are added, so the order of these calls is what the user
// sees.
void addFeedbackCmd(Headerless& h, Command& fb) {
  newFeedbackSubmitCmd(h, fb);
  newFeedbackListCmd(h, fb);
  newFeedbackInfoCmd(h, fb);
  newFeedbackReplyCmd(h, fb);
  newFeedbackDeleteCmd(h, fb);
}

// Returns the last element of a path. Trailing slashes are dropped first, so "/tmp/a.png/" gives
// "a.png"; the loop keeps at least one character, so "///" ends as "/". An empty path gives ".".
std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The lookup ignores case and surrounding space, so " BUG " is looked up as "bug"; the error
// quotes the text as it was typed.
Result<int32_t> parseFeedbackType(std::string_view text) {
  auto it = feedbackTypeByName.find(lower(TrimSpace(text)));
  if (it == feedbackTypeByName.end()) {
    return Fail(Errorf("invalid feedback type {}; valid values: {}", Quote(text), "suggestion, unclear, bug"));
  }
  return it->second;
}

Result<void> checkFeedbackContent(std::string_view content) {
  // The limit is inclusive: content of exactly the maximum length passes.
  if (runeCount(content) > feedbackContentMaxLength) {
    return Fail(Errorf("feedback content must not exceed {} characters", feedbackContentMaxLength));
  }
  return {};
}

// Checks the files in order and stops at the first that fails. A maxFileSize of 0 or less turns
// the size check off, and an empty extension list turns the type check off.
Result<void> validateAttachments(const std::vector<std::string>& paths, int64_t maxFileSize,
                                 const std::vector<std::string>& supportedExtensions) {
  if (paths.size() > static_cast<size_t>(feedbackMaxAttachFiles)) {
    return Fail(Errorf("at most {} files may be attached, got {}", feedbackMaxAttachFiles, paths.size()));
  }
  struct Statted {
    // Points into the caller's list, which does not change during the call.
    const std::string* path;
    struct stat st;
  };
  std::vector<Statted> statted;
  for (const std::string& path : paths) {
    struct stat st{};
    // stat follows symbolic links, so a link to a directory is refused as a directory, and the
    // size checked is that of the target.
    if (::stat(path.c_str(), &st) != 0) {
      Err cause = corelib::OsError("stat", path, errno);
      // The cause goes into the text for the user and is also attached as the wrapped error for
      // callers.
      return Fail(Err(fmt::format("cannot access attachment {}: {}", Quote(path), cause), {cause}));
    }
    if (S_ISDIR(st.st_mode)) return Fail(Errorf("attachment {} is a directory, not a file", Quote(path)));
    const std::string base = pathBase(path);
    if (!::utils::IsSafeFilename(base)) return Fail(Errorf("attachment {} has an unsupported file name", Quote(path)));
    // A file of exactly the maximum size passes. The message gives the limit in units of 1048576
    // bytes, so 5242880 is shown as 5MB.
    if (maxFileSize > 0 && st.st_size > maxFileSize) {
      return Fail(Errorf("attachment {} exceeds the maximum size of {}MB", Quote(path), maxFileSize / 1048576));
    }
    if (!supportedExtensions.empty()) {
      const size_t dot = base.rfind('.');
      // What follows the last dot counts, in lower case: "Photo.PNG" gives "png" and "a.tar.gz"
      // gives "gz". A name without a dot has an empty extension, which passes only if the list
      // contains one.
      const std::string ext = dot == std::string::npos ? "" : lower(base.substr(dot + 1));
      if (std::find(supportedExtensions.begin(), supportedExtensions.end(), ext) == supportedExtensions.end()) {
        return Fail(Errorf("attachment {} has an unsupported file type {}; supported types: {}", Quote(path),
                           Quote(ext), join(supportedExtensions, ", ")));
      }
    }
    for (const Statted& s : statted) {
      // Device and inode together identify a file, so "a.png" and "./a.png" are caught as
      // duplicates although the text differs; so are a link and its target.
      if (s.st.st_dev == st.st_dev && s.st.st_ino == st.st_ino) {
        return Fail(Errorf("duplicate attachment: {} and {} refer to the same file", Quote(*s.path), Quote(path)));
      }
    }
    // Added after the comparison, otherwise each file would be reported as a duplicate of itself.
    statted.push_back(Statted{&path, st});
  }
  return {};
}

// The type is checked first, so a wrong type is reported before any complaint about times the user
// could not use anyway.
Result<void> validateLogWindow(const LogWindow& w, bool checkType, int64_t type) {
  if (checkType && type != feedbackTypeBugReport) return Fail(Err("log collection is only supported for bug reports"));
  if (w.start.empty()) return Fail(Err("log start time must be specified"));
  auto start = corelib::ParseRFC3339(w.start);
  if (!start.has_value()) return Fail(corelib::Wrap(start.error(), "invalid log start time"));
  if (w.end.empty()) return Fail(Err("log end time must be specified"));
  auto end = corelib::ParseRFC3339(w.end);
  if (!end.has_value()) return Fail(corelib::Wrap(end.error(), "invalid log end time"));
  // Compares the parsed times, not their text; equal times are refused because the window would be
  // empty.
  if (!(*start < *end)) return Fail(Err("log start time must be before log end time"));
  // Both ends are allowed: 1 and 31 pass, 0 and 32 do not.
  if (w.expireDays < 1 || w.expireDays > 31) return Fail(Err("log expire days must be between 1 and 31"));
  return {};
}

// Prints progress until Next has nothing more to give, then asks the stream how it ended.
// STAGE_DONE only prints a line and does not stop the loop.
Result<void> renderFeedbackProgress(std::ostream& out, handler::FeedbackStream& stream) {
  while (auto p = stream.Next()) {
    switch (p->stage()) {
      case Feedback::Progress::STAGE_COLLECTING_LOG:
        out << "Collecting local logs...\n";
        break;
      case Feedback::Progress::STAGE_UPLOADING:
        out << fmt::format("[{}/{}] {}\n", p->current(), p->total(), shown(p->message()));
        break;
      case Feedback::Progress::STAGE_CREATING:
        out << "Submitting...\n";
        break;
      case Feedback::Progress::STAGE_DONE:
        if (p->feedback_id().empty()) {
          out << "Done.\n";
        } else {
          out << fmt::format("Done. Feedback id: {}\n", shown(p->feedback_id()));
        }
        break;
      // A stage not listed here prints nothing and the loop carries on.
      default:
        break;
    }
    // Flushed after each step, otherwise a buffered output could hold the lines back until the
    // whole upload is over.
    out << std::flush;
  }
  // Running out of messages does not mean success, since a broken stream ends the loop too; the
  // result has to come from here.
  return stream.Outcome();
}

std::string feedbackTypeName(int64_t type) {
  switch (type) {
    case feedbackTypeSuggestion: return "Suggestion";
    case feedbackTypeUnclearFunction: return "Unclear Function";
    case feedbackTypeBugReport: return "Bug Report";
    // A number without a name still prints, so one unfamiliar entry does not spoil a whole list.
    default: return "Unknown";
  }
}

std::string feedbackStatus(bool replied) { return replied ? "Replied" : "Pending Reply"; }

// Two files come out as "a.png(id1), b.png(id2)"; no files give an empty string.
std::string feedbackFileNames(const google::protobuf::RepeatedPtrField<Feedback::FileRef>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}({})", shown(f.name()), shown(f.id()));
  }
  return out;
}

// Makes a one-line preview for the list. Line breaks become spaces first, so the text cannot split
// a table row.
std::string truncateFeedbackContent(std::string_view content) {
  std::string line(content);
  std::replace(line.begin(), line.end(), '\n', ' ');
  // Escaped before it is measured: an escape takes the columns it shows in.
  line = shown(line);
  // Exactly 60 columns still fit and are returned without dots.
  if (displayWidth(line) <= kContentColumns) return line;
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    size_t len = 1;
    const int w = runeWidth(corelib::DecodeRune(line, i, len));
    // Cuts before the character that would pass the limit. A two-column character arriving at
    // width 59 would reach 61, so the text is cut at 59, padded to 60 and given its dots; the dots
    // thus line up from row to row.
    if (width + static_cast<size_t>(w) > kContentColumns) return padString(line.substr(0, i), kContentColumns) + "...";
    width += static_cast<size_t>(w);
    i += len;
  }
  return line;  // not reached: the whole text is wider than the limit
}

void printFeedbackList(std::ostream& out, const Feedback::List& list) {
  TabWriter w(out, 0, 2, ' ');
  w.Write("ID\tCreatedAt\tType\tStatus\tContent\n");
  w.Write("--\t---------\t----\t------\t-------\n");
  for (const auto& s : list.feedbacks()) {
    // Text that came with the feedback goes through shown; the type and status names are fixed
    // strings from this program and need no escaping.
    w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", shown(s.id()), shown(s.created_at()), feedbackTypeName(s.type()),
                        feedbackStatus(s.replied()), truncateFeedbackContent(s.content())));
  }
  // The total below is written straight to out, so the table has to be flushed first to appear
  // above it.
  w.Flush();
  out << fmt::format("\nTotal feedbacks: {}\n", list.feedbacks_size());
}

namespace {

// Shared by the feedback itself and its replies. The caller passes the label and an indent of
// equal width, 11 columns for a feedback and 13 for a reply, so "Range:" starts under "expired=".
void printLog(std::ostream& out, const Feedback::Log& log, std::string_view head, std::string_view rangeIndent) {
  out << fmt::format("{}expired={}\n", head, log.expired());
  // One known end is enough to print the range; the other side then stays blank.
  if (!log.start_time().empty() || !log.end_time().empty()) {
    out << fmt::format("{}Range: {} ~ {}\n", rangeIndent, shown(log.start_time()), shown(log.end_time()));
  }
}

}  // namespace

// Prints the fixed fields always, but files, log and replies only when present, so a plain
// feedback is five lines.
void printFeedback(std::ostream& out, const Feedback& fb) {
  out << fmt::format("ID:        {}\n", shown(fb.id()));
  out << fmt::format("CreatedAt: {}\n", shown(fb.created_at()));
  out << fmt::format("Type:      {}\n", feedbackTypeName(fb.type()));
  out << fmt::format("Status:    {}\n", feedbackStatus(fb.replied()));
  out << fmt::format("Content:   {}\n", shown(fb.content(), true));
  if (!fb.files().empty()) out << fmt::format("Files:     {}\n", feedbackFileNames(fb.files()));
  if (fb.has_log_info()) printLog(out, fb.log_info(), "Log:       ", "           ");
  // Returns before the heading, so a feedback without replies does not show "Replies (0)".
  if (fb.replies().empty()) return;
  out << fmt::format("\nReplies ({}):\n", fb.replies_size());
  int n = 0;
  for (const auto& r : fb.replies()) {
    // The increment comes before use, so replies are numbered from 1 in the order they are stored.
    out << fmt::format("  [{}] {} at {}\n", ++n, r.from_admin() ? "Admin" : "You", shown(r.created_at()));
    out << fmt::format("      {}\n", shown(r.content(), true));
    if (!r.files().empty()) out << fmt::format("      Files: {}\n", feedbackFileNames(r.files()));
    if (r.has_log_info()) printLog(out, r.log_info(), "      Log:   ", "             ");
  }
}

}  // namespace client::cli::headerless
