/*
 * Supplies what a sign-in runs under: a mode picked from environment variables, a clock whose
 * sleep can be interrupted and a watcher that waits for one line of input. Context joins the clock
 * with a deadline and a stop token, so a flow can ask one object whether to go on.
 */
#include "client/cli/oauth/oauth.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "corelib/base/fd.h"

namespace client::cli::oauth {
namespace {

// A variable set to an empty string counts as unset.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint t, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv and the predicate stays false, so only the time or a stop ends the wait.
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

AuthMode DetectEnvironment() {
  if (EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY")) return AuthModeGUI;
  if (EnvSet("SSH_CONNECTION") || EnvSet("SSH_CLIENT")) return AuthModeHeadless;
  return AuthModeGUI;
}

AuthMode AuthModeFromWord(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "gui") return AuthModeGUI;
  if (lower == "headless") return AuthModeHeadless;
  return AuthModeAuto;
}

AuthMode AuthModeFromEnvironment() {
  const char* v = std::getenv("KELM_OAUTH_MODE");
  return AuthModeFromWord(v != nullptr ? v : "");
}

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

InputWatcher FdLineWatcher(int fd) {
  return [fd](std::stop_token stop) {
    const corelib::Fd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd) return;  // nothing to wait with: as a read error, this cancels
    const int wake = wakeFd.get();
    {
      // Leaves scope (and is waited for) before the descriptor is closed.
      std::stop_callback on_stop(stop, [wake] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
      });
      for (;;) {
        // poll has no timeout here, so the stop callback wakes it by writing to the eventfd. A
        // stop requested before the loop has already written, and the first poll returns at once.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN) != 0) break;
        if (fds[0].revents == 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;  // end of input, an error or a whole line
      }
    }
  };
}

bool Context::Done() const {
  return stop.stop_requested() || clock->Now() >= deadline;
}

bool Context::SleepUntil(Clock::TimePoint t) const {
  // With t 10 s away and the deadline 4 s away, this sleeps 4 s, and the check after it returns
  // false.
  Clock::TimePoint target = t < deadline ? t : deadline;
  if (!clock->SleepUntil(target, stop)) return false;
  return clock->Now() < deadline;
}

}  // namespace client::cli::oauth
