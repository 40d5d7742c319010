// kelmarc: one command per process against the daemon on /run/kelmarc.sock.
// Everything, failures included, goes to standard output; a failure is one
// line and exit status 1. Output that cannot be written is a failure too,
// told on standard error.
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/cli/handler/handler.h"
#include "client/cli/headerless/output.h"
#include "client/cli/headerless/root.h"
#include "client/cli/headerless/shown.h"

namespace client::cli {

corelib::Result<void> runHeaderless(handler::Handler& h, const std::vector<std::string>& args) {
  static headerless::LineReader stdinReader(0);
  auto hl = headerless::Init(h, std::cout, stdinReader);
  if (!hl.has_value()) return corelib::Fail(corelib::Wrap(hl.error(), "failed to build root command"));
  if (auto r = (*hl)->Execute(args); !r.has_value()) {
    return corelib::Fail(corelib::Wrap(r.error(), "failed to execute root command"));
  }
  return {};
}

}  // namespace client::cli

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  client::cli::headerless::UseStdout();
  auto h = client::cli::handler::Handler::Init();
  std::optional<std::string> failure;
  if (!h.has_value()) {
    failure = client::cli::headerless::shown(h.error().Message());
  } else if (auto r = client::cli::runHeaderless(**h, std::vector<std::string>(argv + 1, argv + argc));
             !r.has_value()) {
    // Failure texts carry the manager's and the daemon's words: one line, escaped.
    failure = client::cli::headerless::shown(r.error().Message());
  }
  int status = 0;
  if (failure.has_value()) {
    std::cout << *failure << "\n";
    status = 1;
  }
  if (auto w = client::cli::headerless::FlushStdout(); !w.has_value()) {
    // The output is lost (a full disk, a closed descriptor): a script must
    // not take that for success, and a failure's text must still be seen.
    if (failure.has_value()) std::cerr << *failure << "\n";
    std::cerr << w.error().Message() << std::endl;
    status = 1;
  }
  if (!h.has_value()) return status;
  // Ends the process, the connection with it.
  client::cli::handler::Exit(std::move(*h), status);
}
