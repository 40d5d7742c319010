/*
 * Runs pgrep and reduces the pids it prints to one yes or no, leaving out the calling process.
 */
#include "client/daemon/utils/running.h"

#include <unistd.h>

#include <charconv>
#include <sstream>

#include "utils/exec.h"

namespace client::daemon::utils {

corelib::Result<bool> IsKelmClientRunning() {
  ::utils::Command cmd;
  cmd.name = "pgrep";
  cmd.args = {"kelmclient"};
  auto out = ::utils::Output(cmd);
  if (!out.has_value()) {
    const ::utils::ExitError* e = corelib::As<::utils::ExitError>(out.error());
    if (e != nullptr && e->status == 1 && e->signal == 0) return false;  // nothing matched
    return corelib::Fail(out.error());
  }
  const long self = static_cast<long>(getpid());
  std::istringstream fields(*out);
  std::string f;
  while (fields >> f) {
    long pid = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), pid);
    // The whole field must be a number: "12x" parses as 12 but stops short of the end, so it is
    // skipped like any other text.
    if (ec != std::errc() || p != f.data() + f.size()) continue;
    if (pid != self) return true;
  }
  return false;
}

}  // namespace client::daemon::utils
