// Helpers shared by this folder's tests: a scratch directory and capture of
// the process's standard outputs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/testlib.h"

namespace corelib::log::testing {

using testlib::ReadFile;

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

using testlib::TempDir;

// Sends one descriptor (1 or 2) to a file until Take() or destruction.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    file_ = dir_ / "capture";
    int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(fd_);
    ::dup2(out, fd_);
    ::close(out);
  }
  ~Capture() { Restore(); }
  std::string Take() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  int saved_ = -1;
  TempDir dir_;
  std::string file_;
};

}  // namespace corelib::log::testing
