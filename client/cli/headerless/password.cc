#include "client/cli/headerless/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace client::cli::headerless {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

namespace {

// Signals that end the process while the user types; each one first puts
// the terminal back as it was.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler needs, set before it is installed and cleared after it is
// removed. Only one hidden prompt runs at a time.
termios gSaved;
volatile sig_atomic_t gFd = -1;
struct sigaction gOld[NSIG];

extern "C" void restoreAndReraise(int sig) {
  const int saved_errno = errno;
  if (gFd >= 0) tcsetattr(gFd, TCSANOW, &gSaved);
  // The shell's next prompt starts on a line of its own, as after Enter.
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, "\n", 1);
  // Back to what was there (the default: the process ends) once this
  // handler returns and the signal, blocked until then, is delivered again.
  sigaction(sig, &gOld[sig], nullptr);
  raise(sig);
  errno = saved_errno;
}

// Echo off for the lifetime of the object, with the signal handlers that
// undo it.
class EchoOff {
 public:
  explicit EchoOff(int fd, const termios& saved) : fd_(fd) {
    gSaved = saved;
    gFd = fd;
    for (int sig : kSignals) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      // An ignored signal stays ignored: it ends nothing, so nothing to undo.
      if (old.sa_handler == SIG_IGN) continue;
      gOld[sig] = old;
      struct sigaction sa {};
      sa.sa_handler = restoreAndReraise;
      sigemptyset(&sa.sa_mask);
      for (int other : kSignals) sigaddset(&sa.sa_mask, other);
      sigaction(sig, &sa, nullptr);
      installed_[count_++] = sig;
    }
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~EchoOff() {
    tcsetattr(fd_, TCSANOW, &gSaved);
    gFd = -1;
    for (int i = 0; i < count_; ++i) sigaction(installed_[i], &gOld[installed_[i]], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  int installed_[sizeof kSignals / sizeof kSignals[0]] = {};
  int count_ = 0;
};

}  // namespace

Result<std::string> ReadPassword(int fd, std::ostream& out, std::string_view prompt) {
  termios saved {};
  if (tcgetattr(fd, &saved) != 0) {
    const int err = errno;
    out << prompt << std::flush;
    return Fail(corelib::ErrnoError(err));
  }
  EchoOff guard(fd, saved);
  out << prompt << std::flush;
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(corelib::ErrnoError(errno));
    if (n == 0) {
      if (line.empty()) return Fail(Err("EOF"));
      return line;
    }
    switch (c) {
      case '\b':
        if (!line.empty()) line.pop_back();
        break;
      case '\n':
        return line;
      case '\r':
        break;
      default:
        line.push_back(c);
    }
  }
}

}  // namespace client::cli::headerless
