// A machine of the test's own whose PID 1 is the real systemd (booted by
// kelm_systemd_boot in a cgroup this rig makes and removes), and the
// commands a test runs inside it. The machine's console goes to a file as
// it comes; a test that failed keeps the journal beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sysrig {

struct Result {
  int status = -1;  // exit status, 128 + signal, -1 when it could not run
  std::string out;  // standard output and error, interleaved
};

struct Options {
  std::string bootProgram;         // kelm_systemd_boot
  std::string outDir;              // console.log and kept journals
  std::string share;               // a host folder shown at /mnt/rig
  std::vector<std::string> binds;  // host folders shown at their own paths
};

class Machine {
 public:
  // Boots the machine and waits until systemd has finished its start-up;
  // nullptr with the reason in *err (the console's tail included).
  static std::unique_ptr<Machine> Boot(const Options& o, std::string* err);
  // Powers the machine off (killed when that takes too long) and removes
  // its cgroup.
  ~Machine();

  // `script` by /bin/sh as root inside, with a clean environment; ended
  // after `limit`.
  Result Run(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // The same as the user `user` of the machine, in `dir`.
  Result RunAs(const std::string& user, const std::string& dir, const std::string& script,
               std::chrono::seconds limit = std::chrono::seconds(120)) const;

  // Saves the journal of this boot as <outDir>/<name>.journal and prints
  // its last lines with the console's, for a test that failed.
  void KeepLogs(const std::string& name) const;

  double bootSeconds() const { return bootSeconds_; }
  pid_t init() const { return init_; }

 private:
  Machine() = default;
  bool PowerOff();

  Options o_;
  std::string cgroupMount_, cgroup_;
  pid_t launcher_ = -1, init_ = -1;
  int console_ = -1;
  std::thread consoleReader_;
  double bootSeconds_ = 0;
};

// The last `n` lines of `text`.
std::string Tail(const std::string& text, size_t n);

}  // namespace sysrig
