// Helpers for tests that run inside the sandbox: run tools, and peer network
// namespaces joined to the test's namespace by a veth pair.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib/base/fd.h"

namespace testlib {

struct CommandResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error together
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh folder under the temporary directory, removed with its content
// on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An environment for execve, made before the fork: the child of a threaded
// test may make only system calls, and setenv allocates. The process's own
// variables, without those named in `unset`, with `set` over them.
class ChildEnv {
 public:
  explicit ChildEnv(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset = {});
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

// Runs argv (looked up on PATH, no shell) and waits for it.
CommandResult Exec(const std::vector<std::string>& argv);
// Runs argv and fails the current test unless it exits with 0; returns output.
std::string MustExec(const std::vector<std::string>& argv);

// A process running in the background; killed and reaped on destruction.
class Background {
 public:
  explicit Background(pid_t pid) : pid_(pid) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();
  pid_t pid() const { return pid_; }
  // Sends SIGTERM, then SIGKILL after a grace period; returns the exit status.
  int Stop();

 private:
  pid_t pid_;
};

std::unique_ptr<Background> Spawn(const std::vector<std::string>& argv);

// A network namespace "peer" joined to the current one by a veth pair:
// host side `host_if` with `host_addr`/24, peer side `peer_if` with
// `peer_addr`/24, both up, loopback up in the peer. Names and the /24 are
// unique within the process. Everything is removed on destruction.
class PeerNetns {
 public:
  static std::unique_ptr<PeerNetns> Create();
  ~PeerNetns();

  const std::string& name() const { return name_; }
  const std::string& host_if() const { return host_if_; }
  const std::string& peer_if() const { return peer_if_; }
  const std::string& host_addr() const { return host_addr_; }
  const std::string& peer_addr() const { return peer_addr_; }

  // Runs argv inside the peer namespace.
  CommandResult Exec(const std::vector<std::string>& argv) const;
  std::string MustExec(const std::vector<std::string>& argv) const;
  // Starts argv inside the peer namespace in the background; it is stopped
  // when the namespace object goes.
  Background* Spawn(const std::vector<std::string>& argv);
  // Runs fn in a child process that has joined the peer's network namespace;
  // returns fn's result as the exit status.
  int RunFunction(const std::function<int()>& fn) const;

 private:
  PeerNetns() = default;
  std::string name_, host_if_, peer_if_, host_addr_, peer_addr_;
  std::vector<std::unique_ptr<Background>> procs_;
};

// VmRSS of a process in KiB; -1 once it is gone.
int64_t RssKiB(pid_t pid);
// Whether the process exists and has not ended (a zombie has ended).
bool Alive(pid_t pid);

// Whether a process runs whose command line holds `args` in a row (the
// first may end a longer path).
bool ProcessWithArgs(const std::vector<std::string>& args);

// What a process that stopped answering is doing, for a failure message:
// each thread's state, kernel wait channel and kernel stack, then the same
// for its children (a tool it waits for), and, where gdb is installed, each
// thread's user-space stack.
std::string DescribeProcess(pid_t pid);

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls `cond` until it holds or `limit` has passed; its last answer.
template <typename F>
bool WaitUntil(F&& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A TCP listener on loopback that takes connections and never sends a byte:
// a TLS handshake with it waits for its whole deadline. The connections
// close with it.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  corelib::Fd fd_;
  int port_ = 0;
  std::vector<corelib::Fd> held_;  // the taker's only
  std::atomic<int> accepted_{0};
  std::jthread taker_;
};

}  // namespace testlib
