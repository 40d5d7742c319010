// Prompts on the terminal: hidden input (passwords), with echo off while the
// line is typed and back on every way out, a termination signal included;
// and the stop signals (Ctrl-Z, a read or a change of the terminal from the
// background), which put the terminal back before the process stops and show
// the prompt again once it is continued.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "corelib/base/err.h"

namespace client::cli::headerless {

// Prints prompt to out and reads one line from the terminal on fd with echo
// off. Echo goes off before the prompt shows, so nothing typed after it is
// echoed. The terminal's erase and kill characters edit the line, a
// backspace removes the byte before it, a carriage return is dropped; the
// line is not trimmed. A stop (Ctrl-Z) puts the terminal back as it was and
// stops; once continued, echo goes off again, the prompt shows again and what
// was typed before the stop is kept. Fails when fd is no terminal (after the
// prompt); end of input before any byte fails with "EOF".
corelib::Result<std::string> ReadPassword(int fd, std::ostream& out, std::string_view prompt);

// While alive, SIGTSTP, SIGTTIN and SIGTTOU are held back on the calling
// thread (their ignored ones left alone) and taken only while it waits for
// input in Wait, so a prompt decides what to do before the process stops.
// One at a time, on the thread that reads the terminal.
class TerminalStops {
 public:
  TerminalStops();
  ~TerminalStops();
  TerminalStops(const TerminalStops&) = delete;
  TerminalStops& operator=(const TerminalStops&) = delete;

  // Waits until fd has input (0) or a stop signal came (that signal); -1 with
  // errno when the wait fails.
  int Wait(int fd);
  // read(2) with the stop signals let through, so that a read from the
  // background stops the process as it should instead of failing.
  ssize_t Read(int fd, void* buf, size_t n);
  // call() with the stop signals let through, for any change of the
  // terminal that must stop the process in the background; its result, with
  // errno kept.
  int Through(const std::function<int()>& call);
  // Stops the process as sig does without a handler; returns once the
  // process is continued (at once when the stop does not apply).
  void Stop(int sig);
  // With the stops held, a write to the terminal goes through even from the
  // background: this stops the process first where the write would have
  // (SIGTTOU: fd is the process's terminal, set to stop background output,
  // and another job has it), once, and returns when continued.
  void WaitToWrite(int fd);

 private:
  sigset_t open_;  // the thread's mask without the stop signals
  struct sigaction old_[3] = {};
  bool installed_[3] = {};
};

}  // namespace client::cli::headerless
