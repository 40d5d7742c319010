// Runs tools without a shell: arguments, standard input, extra environment
// entries, captured output, exit status and an optional time bound.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"

namespace utils {

struct Command {
  std::string name{};  // looked up on PATH unless it contains '/'
  std::vector<std::string> args{};
  std::vector<std::string> env{};  // extra "KEY=VALUE" entries; they override inherited ones
  std::string stdin_data{};        // written to standard input, which is then closed
  std::chrono::milliseconds timeout{0};  // 0: no bound; on expiry the tool is killed
};

// Payload of a failed run ("exit status N", "signal: killed").
struct ExitError {
  int status = -1;           // exit status, or -1 when killed by a signal
  int signal = 0;            // the signal that ended the tool, if any
  std::string stderr_text;   // standard error (Output only)
  std::string output;        // what was read from the output before the end
};

inline const corelib::Err ErrNotFound("executable file not found in $PATH");
inline const corelib::Err ErrTimeout("command timed out");

// Standard output; standard error is captured into the error's ExitError.
corelib::Result<std::string> Output(const Command& cmd);
// Standard output and standard error interleaved in one stream.
corelib::Result<std::string> CombinedOutput(const Command& cmd);
// Output goes nowhere; only the outcome counts.
corelib::Result<void> RunCommand(const Command& cmd);
// The path a name resolves to on PATH: `exec: "name": executable file not found in $PATH`.
corelib::Result<std::string> LookPath(std::string_view name);

}  // namespace utils
