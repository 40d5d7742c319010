// The root of kelmarc's command tree, the values its command families share
// and the builders of the families.
//
// Each family is one source file with one builder for its top-level command,
// listed in the root table in root.cc with its group and short text:
//
//   void addShowCmd(Headerless& h, Command& show) { ... }
//
// The builder gets the top-level command already named, grouped and
// described; it adds flags, run functions and sub-commands, and reaches the
// daemon only through h.handler().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/handler/handler.h"
#include "client/cli/headerless/command.h"
#include "corelib/base/err.h"

namespace client::cli::headerless {

using corelib::Result;

// One buffered reader over a file descriptor that every visible prompt of a
// run shares, so no prompt loses what another read ahead.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Reads the descriptor as read(2) does; an EINTR is read again.
  using Read = std::function<ssize_t(int fd, char* buf, size_t n)>;
  // One line without its newline; end of input before a newline fails
  // with "EOF" and drops what was read. read, when given, does the reads.
  Result<std::string> ReadLine(const Read& read = {}) { return readLine(false, read); }
  // The same, but a last line without a newline counts as a line: a password
  // piped in by printf is taken as it is.
  Result<std::string> ReadLastLine() { return readLine(true, {}); }
  // For a reader that takes the next line from the descriptor itself: takes
  // a whole line already buffered here (true), or else drops the start of
  // one, whose rest that reader gets (false).
  bool TakeBufferedLine();

 private:
  Result<std::string> readLine(bool unterminated, const Read& read);

  static constexpr size_t kBufferSize = 4096;
  int fd_;
  char buf_[kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};


class Headerless {
 public:
  Headerless(handler::Handler& h, std::ostream& out, LineReader& in);

  handler::Handler& handler() { return handler_; }
  Command& rootCmd() { return *rootCmd_; }
  // The one output stream of the program: results, prompts and help.
  std::ostream& out() { return out_; }

  // The visible one-line prompt: prints prompt without a newline, reads one
  // line through the shared reader, trimmed of surrounding white space.
  Result<std::string> readLine(std::string_view prompt);
  // The reader behind readLine, for input read past it (a sign-in's cancel).
  LineReader& stdinReader() { return in_; }

  // Runs the command that args (without the program name) name.
  Result<void> Execute(const std::vector<std::string>& args);

 private:
  friend Result<std::unique_ptr<Headerless>> Init(handler::Handler& h, std::ostream& out, LineReader& in);
  handler::Handler& handler_;
  std::unique_ptr<Command> rootCmd_;
  std::ostream& out_;
  LineReader& in_;
};

// Builds the whole tree once on h.
Result<std::unique_ptr<Headerless>> Init(handler::Handler& h, std::ostream& out, LineReader& in);

// The builders of the top-level commands, each in its family's file.
void addVersionCmd(Headerless& h, Command& cmd);
void addLoginCmd(Headerless& h, Command& login);
void addLogoutCmd(Headerless& h, Command& cmd);
void addConnectCmd(Headerless& h, Command& cmd);
void addDisconnectCmd(Headerless& h, Command& cmd);
void addShowCmd(Headerless& h, Command& show);
void addSetCmd(Headerless& h, Command& set);
void addStatsCmd(Headerless& h, Command& cmd);
void addFileCmd(Headerless& h, Command& file);
void addFeedbackCmd(Headerless& h, Command& fb);

// Feedback type words and file modules, shared by the feedback and file
// commands.
extern const std::map<std::string, int32_t, std::less<>> feedbackTypeByName;
extern const std::map<std::string, File::DownloadReq::Module, std::less<>> fileModules;

// Longest list of attachments of one feedback.
inline constexpr int feedbackMaxAttachFiles = 5;

// The exact node name that asks the daemon to choose the service node.
inline constexpr const char* kAutoServiceNode = "AUTO";

// Trims blanks, tabs, line ends and other ASCII white space at both ends.
std::string TrimSpace(std::string_view s);

}  // namespace client::cli::headerless
