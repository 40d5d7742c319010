#include "client/cli/headerless/password.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace client::cli::headerless {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

namespace {

// Signals that end the process while the user types; each one first puts
// the terminal back as it was.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals that stop it; the prompt takes them itself (TerminalStops).
constexpr int kStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// What the handler needs, set before it is installed and cleared after it is
// removed. Only one hidden prompt runs at a time.
termios gSaved;
volatile sig_atomic_t gFd = -1;
struct sigaction gOld[NSIG];

// The thread that waits in TerminalStops::Wait. A signal sent to the process
// may be handled on another thread; it is passed on, so the wait ends.
volatile sig_atomic_t gReader = 0;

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

// The stop signal that came and Wait has not reported yet.
volatile sig_atomic_t gStop = 0;

// Notes the stop for Wait, whose wait it ends (no SA_RESTART).
extern "C" void noteStop(int sig) {
  const int saved_errno = errno;
  const pid_t reader = gReader;
  if (reader != 0 && static_cast<pid_t>(syscall(SYS_gettid)) != reader) {
    syscall(SYS_tgkill, getpid(), reader, sig);
  } else {
    gStop = sig;
  }
  errno = saved_errno;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStops) sigaddset(&set, sig);
  return set;
}

// The signal handlers that put the terminal back while echo is off (Off),
// for the lifetime of the object.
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
  }
  ~EchoOff() {
    Restore();
    gFd = -1;
    for (int i = 0; i < count_; ++i) sigaction(installed_[i], &gOld[installed_[i]], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Each byte comes as it is typed, so a stop loses none of them (the line
  // discipline drops its unfinished line on Ctrl-Z); the line is edited here.
  // Made with the stop signals let through: from the background the change
  // stops the process (SIGTTOU) instead of taking the terminal from the
  // shell. 0, or the errno of the failure (EINTR: a stop came first).
  int Off(TerminalStops& stops) {
    termios t = gSaved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    t.c_lflag |= ISIG;
    t.c_iflag |= ICRNL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const int r = stops.Through([&] { return tcsetattr(fd_, TCSANOW, &t); });
    if (r != 0) return errno;
    off_ = true;
    return 0;
  }
  // Only a terminal this changed: one it never got is the shell's.
  void Restore() {
    if (off_) tcsetattr(fd_, TCSANOW, &gSaved);
    off_ = false;
  }

 private:
  int fd_;
  bool off_ = false;
  int installed_[sizeof kSignals / sizeof kSignals[0]] = {};
  int count_ = 0;
};

// A control character of the terminal's settings; _POSIX_VDISABLE turns it off.
bool isKey(const termios& t, int index, char c) {
  const cc_t key = t.c_cc[index];
  return key != _POSIX_VDISABLE && static_cast<cc_t>(c) == key;
}

// Takes back the last character: a whole UTF-8 sequence when the terminal
// is set for UTF-8, as the line discipline does.
void eraseOne(std::string& line, bool utf8) {
  if (line.empty()) return;
  if (utf8) {
    while (line.size() > 1 && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
  }
  line.pop_back();
}

}  // namespace

TerminalStops::TerminalStops() {
  gReader = static_cast<pid_t>(syscall(SYS_gettid));
  gStop = 0;
  const sigset_t stops = stopSet();
  pthread_sigmask(SIG_BLOCK, &stops, &open_);
  for (int sig : kStops) sigdelset(&open_, sig);
  for (size_t i = 0; i < std::size(kStops); ++i) {
    struct sigaction old {};
    sigaction(kStops[i], nullptr, &old);
    // An ignored stop stops nothing; it stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the wait and the read end when a stop comes.
    sigaction(kStops[i], &sa, &old_[i]);
    installed_[i] = true;
  }
}

TerminalStops::~TerminalStops() {
  for (size_t i = 0; i < std::size(kStops); ++i) {
    if (installed_[i]) sigaction(kStops[i], &old_[i], nullptr);
  }
  gReader = 0;
  // A stop that came after the last wait is delivered now, as it would have
  // been without the prompt.
  if (const int sig = gStop; sig != 0) {
    gStop = 0;
    raise(sig);
  }
  const sigset_t stops = stopSet();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

int TerminalStops::Wait(int fd) {
  for (;;) {
    if (const int sig = gStop; sig != 0) {
      gStop = 0;
      return sig;
    }
    pollfd p{fd, POLLIN, 0};
    // The stop signals get through only while this waits: one that comes
    // before it is pending and ends it at once.
    const int r = ppoll(&p, 1, nullptr, &open_);
    if (r > 0 && gStop == 0) return 0;
    if (r < 0 && errno != EINTR) return -1;
  }
}

ssize_t TerminalStops::Read(int fd, void* buf, size_t n) {
  ssize_t r = -1;
  Through([&] {
    r = read(fd, buf, n);
    return r < 0 ? -1 : 0;
  });
  return r;
}

int TerminalStops::Through(const std::function<int()>& call) {
  sigset_t held;
  pthread_sigmask(SIG_SETMASK, &open_, &held);
  const int r = call();
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
  errno = err;
  return r;
}

void TerminalStops::Stop(int sig) {
  size_t i = 0;
  while (i < std::size(kStops) && kStops[i] != sig) ++i;
  if (i == std::size(kStops) || !installed_[i]) return;
  struct sigaction mine {};
  sigaction(sig, &old_[i], &mine);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Raised while held back and let through here: the process stops inside
  // pthread_sigmask and goes on from it when continued.
  raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  sigaction(sig, &mine, nullptr);
}

void TerminalStops::WaitToWrite(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0 || (t.c_lflag & TOSTOP) == 0) return;
  // Fails (ENOTTY) when fd is not the process's own terminal: its writes
  // never stop the process.
  const pid_t owner = tcgetpgrp(fd);
  if (owner < 0 || owner == getpgrp()) return;
  Stop(SIGTTOU);
}

Result<std::string> ReadPassword(int fd, std::ostream& out, std::string_view prompt) {
  termios saved {};
  if (tcgetattr(fd, &saved) != 0) {
    const int err = errno;
    out << prompt << std::flush;
    return Fail(corelib::ErrnoError(err));
  }
  TerminalStops stops;
  EchoOff guard(fd, saved);
  bool prompted = false;
  const bool extended = (saved.c_lflag & IEXTEN) != 0;
  const bool utf8 = (saved.c_iflag & IUTF8) != 0;
  std::string line;
  bool literal = false;   // the byte after the literal-next character
  bool sinceEof = false;  // bytes came since the last end-of-file character
  for (;;) {
    // Echo off, then the prompt: at the start and after each stop. Echo
    // that cannot be turned off (other than for a stop) is no reason to
    // refuse the prompt.
    if (!prompted && guard.Off(stops) != EINTR) {
      out << prompt << std::flush;
      prompted = true;
    }
    const int sig = stops.Wait(fd);
    if (sig < 0) return Fail(corelib::ErrnoError(errno));
    if (sig > 0) {
      guard.Restore();
      stops.Stop(sig);
      prompted = false;
      continue;
    }
    char c;
    ssize_t n = stops.Read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(corelib::ErrnoError(errno));
    if (n == 0) {
      if (line.empty()) return Fail(Err("EOF"));
      return line;
    }
    if (literal) {
      literal = false;
      line.push_back(c);
      sinceEof = true;
      continue;
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    if (isKey(saved, VEOF, c)) {
      // As in a cooked line: an end of file with nothing typed since the
      // last one ends the input.
      if (!sinceEof) {
        if (line.empty()) return Fail(Err("EOF"));
        return line;
      }
      sinceEof = false;
      continue;
    }
    if (c == '\b' || isKey(saved, VERASE, c)) {
      eraseOne(line, utf8 && c != '\b');
    } else if (isKey(saved, VKILL, c)) {
      line.clear();
    } else if (extended && isKey(saved, VWERASE, c)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      while (!line.empty() && line.back() != ' ' && line.back() != '\t') line.pop_back();
    } else if (extended && isKey(saved, VLNEXT, c)) {
      literal = true;
    } else {
      line.push_back(c);
      sinceEof = true;
    }
  }
}

}  // namespace client::cli::headerless
