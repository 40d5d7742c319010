/*
 * Builds the command tree of the command line client and reads its answers from standard input.
 * Init creates the root command, adds the groups and then fills in one command per table row,
 * handing each builder the shared Headerless object; Execute later runs arguments against that
 * tree. Prompts go through Headerless::readLine, which uses LineReader for buffering and, on a
 * terminal, TerminalStops to survive being suspended.
 */
#include "client/cli/headerless/root.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "client/cli/headerless/password.h"

namespace client::cli::headerless {

using corelib::Err;
using corelib::Fail;

namespace {

// Every top-level command in the order help lists it, with its group and the
// builder, in its family's file, that fills it in.
struct TopLevel {
  const char* name;
  // Must equal an id in kGroups; the two tables are tied together by these strings alone.
  const char* group;
  const char* shortText;
  void (*build)(Headerless& h, Command& cmd);
};
constexpr TopLevel kTopLevel[] = {
    {"version", "infoAndConfig", "Show CLI version", addVersionCmd},
    {"login", "auth", "Authenticate to the manager", addLoginCmd},
    {"logout", "auth", "Unauthenticate from the manager", addLogoutCmd},
    {"connect", "tunnel", "Establish tunnel connection", addConnectCmd},
    {"disconnect", "tunnel", "Stop tunnel connection", addDisconnectCmd},
    {"show", "infoAndConfig", "Show detailed info (account/config/spaces/networks/nodes)", addShowCmd},
    {"set", "infoAndConfig", "Modify configuration (account/config)", addSetCmd},
    {"stats", "tunnel", "Show tunnel traffic statistics", addStatsCmd},
    {"file", "file", "Upload and download files", addFileCmd},
    {"feedback", "feedback", "Submit and track feedback", addFeedbackCmd},
};

constexpr std::pair<const char*, const char*> kGroups[] = {
    {"infoAndConfig", "Info & Config:"},
    {"auth", "Auth:"},
    {"tunnel", "Tunnel Commands:"},
    {"file", "File Commands:"},
    {"feedback", "Feedback Commands:"},
};

}  // namespace

// The transparent comparator lets a lookup take a string_view without building a std::string
// first.
const std::map<std::string, int32_t, std::less<>> feedbackTypeByName = {
    {"suggestion", 1}, {"unclear", 2}, {"bug", 3}};
const std::map<std::string, File::DownloadReq::Module, std::less<>> fileModules = {
    {"feedback", File::DownloadReq::MODULE_FEEDBACK}};

// Strips both ends and leaves inner blanks alone: " a b \n" becomes "a b", and a string of nothing
// but blanks becomes empty. The result is a copy, so it may outlive the argument.
std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Bytes after the newline stay in the buffer for the next call: with "ab\ncd" buffered, this
// returns "ab" and the next call starts with "cd". At end of input, leftover text counts as a line
// only when unterminated is set; otherwise the call fails with "EOF".
Result<std::string> LineReader::readLine(bool unterminated, const Read& read) {
  std::string line;
  for (;;) {
    for (size_t i = start_; i < end_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + start_, i - start_);
        start_ = i + 1;
        return line;
      }
    }
    // The partial line is moved out before the buffer is refilled, so a line may be longer than
    // the buffer and an interrupted read loses nothing.
    line.append(buf_ + start_, end_ - start_);
    start_ = end_ = 0;
    ssize_t n = read ? read(fd_, buf_, kBufferSize) : ::read(fd_, buf_, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(corelib::OsError("read", "/dev/stdin", errno));
    if (n == 0) {
      if (unterminated && !line.empty()) return line;
      return Fail(Err("EOF"));
    }
    end_ = static_cast<size_t>(n);
  }
}

// Reads nothing from the descriptor. Without a complete line in the buffer, the partial text is
// thrown away and the result is false.
bool LineReader::TakeBufferedLine() {
  for (size_t i = start_; i < end_; ++i) {
    if (buf_[i] == '\n') {
      start_ = i + 1;
      return true;
    }
  }
  start_ = end_ = 0;
  return false;
}

Headerless::Headerless(handler::Handler& h, std::ostream& out, LineReader& in)
    : handler_(h), out_(out), in_(in) {}

Result<std::string> Headerless::readLine(std::string_view prompt) {
  Result<std::string> line;
  if (isatty(in_.fd()) == 1) {
    // Stopped at the prompt (Ctrl-Z) and continued, the user sees the
    // prompt again: the shell's lines came in between. The stops are taken
    // before the prompt shows, so one that comes right after it is seen
    // here too instead of stopping the process by itself.
    TerminalStops stops;
    auto show = [&] {
      stops.WaitToWrite(STDOUT_FILENO);
      out_ << prompt << std::flush;
    };
    show();
    // Runs whenever the buffer holds no full line. A stop is handled inside the loop, so text
    // already collected in ReadLine survives it; an interrupted read returns to ReadLine, which
    // calls this again.
    line = in_.ReadLine([&](int fd, char* buf, size_t n) -> ssize_t {
      for (;;) {
        const int sig = stops.Wait(fd);
        if (sig < 0) return -1;
        if (sig == 0) return stops.Read(fd, buf, n);
        stops.Stop(sig);
        show();
      }
    });
  } else {
    out_ << prompt << std::flush;
    line = in_.ReadLine();
  }
  if (!line.has_value()) return Fail(line.error());
  return TrimSpace(*line);
}

Result<void> Headerless::Execute(const std::vector<std::string>& args) {
  // The qualified name picks the free function; unqualified, it would find this member. The flush
  // follows on failure too.
  auto r = headerless::Execute(*rootCmd_, args, out_);
  out_ << std::flush;
  return r;
}

Result<std::unique_ptr<Headerless>> Init(handler::Handler& h, std::ostream& out, LineReader& in) {
  // Allocated on the heap before the builders run, so the reference they receive stays valid when
  // the pointer is returned.
  auto hl = std::make_unique<Headerless>(h, out, in);
  hl->rootCmd_ = std::make_unique<Command>("kelmarc", "KELM Client CLI");
  Command& root = *hl->rootCmd_;
  root.longText = "KELM Client CLI - Manage kelm-client-cli.service";
  for (const auto& [id, title] : kGroups) root.AddGroup(id, title);
  for (const TopLevel& t : kTopLevel) {
    Command& cmd = root.AddCommand(t.name, t.shortText);
    cmd.group = t.group;
    t.build(*hl, cmd);
  }
  AddHelpCommand(root);
  AddCompletionCommand(root);
  return hl;
}

}  // namespace client::cli::headerless
