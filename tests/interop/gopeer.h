// The grpc-go peer (gopeer/) as a child process of a test: a manager
// stand-in or a client of the daemon's socket, driven by lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/interop/line_child.h"
#include "tests/lib/testlib.h"

namespace testlib {

class GoPeer {
 public:
  // `args` follow the program: the mode and its arguments.
  GoPeer(const std::vector<std::string>& args, const std::string& errFile)
      : errFile_(errFile), child_(Argv(args), errFile, std::chrono::seconds(5)) {}

  bool Started() const { return child_.Started(); }

  void Send(const std::string& line) { ASSERT_TRUE(child_.Send(line)) << Stderr(); }

  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return child_.ReadLine(limit);
  }

  // Runs the command whose second word is its id; its lines up to "end ID".
  // A missing end fails the test.
  std::vector<std::string> Run(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Send(command);
    const size_t from = command.find(' ') + 1;
    const std::string id = command.substr(from, command.find(' ', from) - from);
    std::vector<std::string> lines;
    for (;;) {
      auto line = ReadLine(limit);
      if (!line.has_value()) {
        ADD_FAILURE() << "no end of " << id << " after " << ::testing::PrintToString(lines) << "\n" << Stderr();
        return lines;
      }
      if (*line == "end " + id) return lines;
      lines.push_back(*line);
    }
  }

  std::string Stderr() const { return "gopeer's standard error:\n" + ReadFile(errFile_); }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KELM_GOPEER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string errFile_;
  LineChild child_;
};

}  // namespace testlib
