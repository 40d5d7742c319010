// kelmarc: one command per process against the daemon on /run/kelmarc.sock.
// Everything, failures included, goes to standard output; a failure is one
// line and exit status 1.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/cli/handler/handler.h"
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
  auto h = client::cli::handler::Handler::Init();
  if (!h.has_value()) {
    std::cout << client::cli::headerless::shown(h.error().Message()) << std::endl;
    return 1;
  }
  auto r = client::cli::runHeaderless(**h, std::vector<std::string>(argv + 1, argv + argc));
  int status = 0;
  if (!r.has_value()) {
    // Failure texts carry the manager's and the daemon's words: one line, escaped.
    std::cout << client::cli::headerless::shown(r.error().Message()) << std::endl;
    status = 1;
  }
  // Flushes the output and ends the process, the connection with it.
  client::cli::handler::Exit(std::move(*h), status);
}
