// Google and Apple sign-in for kelmarc: the modes, the environment test that
// picks one, and the context a sign-in runs under (deadline, cancel, clock,
// the terminal it talks to).
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <stop_token>
#include <string_view>

namespace client::cli::oauth {

enum AuthMode : int {
  AuthModeAuto = 0,      // decided by DetectEnvironment
  AuthModeGUI = 1,       // browser flow
  AuthModeHeadless = 2,  // device code flow (Google only)
};

// The browser flow gets its result on a loopback HTTP server; the only way.
enum CallbackMode : int {
  CallbackModeLoopback = 0,
};

// GUI when a display is set, headless when only an SSH session is seen,
// GUI otherwise. Never AuthModeAuto.
AuthMode DetectEnvironment();

// The mode word of KELM_OAUTH_MODE, lower-cased: "gui", "headless"; anything
// else (unset and empty included) is AuthModeAuto.
AuthMode AuthModeFromWord(std::string_view word);
AuthMode AuthModeFromEnvironment();

// Time for the flows, replaceable so that tests run the polling fast.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Returns at `t`, or earlier when `stop` is requested; false when stopped.
  virtual bool SleepUntil(TimePoint t, std::stop_token stop) = 0;
};

// The steady clock with real sleeps.
Clock& SystemClock();

// Blocks until one line (or the end of input, or a read error) has been read
// from the user, or until `stop` is requested. It must not read beyond that
// line, so that what is typed later reaches the next prompt.
using InputWatcher = std::function<void(std::stop_token)>;

// An InputWatcher over a file descriptor (standard input by default) that
// reads byte by byte, so nothing past the line is taken.
InputWatcher FdLineWatcher(int fd = 0);

// What a sign-in runs under; the flows print their instructions to `out`.
struct Context {
  Clock* clock = &SystemClock();
  Clock::TimePoint deadline = Clock::TimePoint::max();
  std::stop_token stop;  // a caller's cancel, like the deadline
  std::ostream* out = &std::cout;
  InputWatcher input = FdLineWatcher(0);

  // True once the deadline has passed or a stop was requested.
  bool Done() const;
  // Sleeps until `t` unless the context ends first; false when it ended.
  bool SleepUntil(Clock::TimePoint t) const;
};

}  // namespace client::cli::oauth
