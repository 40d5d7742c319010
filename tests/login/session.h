// kelmarc run as a user runs it, with its standard input a pipe or a
// pseudo-terminal that the test types into.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace logintest {

using namespace std::chrono_literals;

inline constexpr const char* kPrefix = "failed to execute root command: ";

// The process environment without what changes how kelmarc signs in, with
// `set` added.
inline std::vector<std::string> Environment(const std::map<std::string, std::string>& set) {
  static const char* const kDropped[] = {"KELM_", "DISPLAY=", "WAYLAND_DISPLAY=", "SSH_CONNECTION=", "SSH_CLIENT=",
                                         "SUDO_USER="};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool drop = false;
    for (const char* d : kDropped) drop = drop || kv.rfind(d, 0) == 0;
    if (!drop && !set.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

class Session {
 public:
  struct Options {
    bool pty = false;
    std::map<std::string, std::string> env;
  };

  Session(const std::string& bin, const std::vector<std::string>& args, const Options& o) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Environment(o.env);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (o.pty) {
      if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
      fcntl(master_, F_SETFD, FD_CLOEXEC);
      fcntl(slave_, F_SETFD, FD_CLOEXEC);
    } else {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    }
    // The argument and environment arrays are made before the fork: the child
    // of a threaded test may only make system calls.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (o.pty) {
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(slave_, 2);
      } else {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
      }
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    if (o.pty) {
      in_ = out_ = master_;
    } else {
      close(in[0]);
      close(out[1]);
      close(err[1]);
      in_ = in[1];
      out_ = out[0];
      err_ = err[0];
    }
    fcntl(out_, F_SETFL, O_NONBLOCK);
    if (err_ >= 0) fcntl(err_, F_SETFL, O_NONBLOCK);
  }

  ~Session() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_}) {
      if (fd >= 0) close(fd);
    }
    if (master_ < 0) {
      for (int fd : {in_, out_, err_}) {
        if (fd >= 0) close(fd);
      }
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t pid() const { return pid_; }
  // What the program wrote so far (standard output; in a terminal also its
  // echo of what was typed).
  const std::string& Output() const { return output_; }
  const std::string& Errors() const { return errors_; }

  // Reads until `text` has appeared after position `from` of the output;
  // false when the time is up or the program ended first.
  bool WaitFor(const std::string& text, size_t from = 0, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(text, from) == std::string::npos) {
      if (exited_ || std::chrono::steady_clock::now() > end) return false;
      Pump(50ms);
    }
    return true;
  }

  void Type(const std::string& s) {
    for (size_t done = 0; done < s.size();) {
      ssize_t n = write(in_, s.data() + done, s.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (master_ < 0 && in_ >= 0) {
      close(in_);
      in_ = -1;
    }
  }

  // The exit status (128 + signal for a killed program), after all output.
  int Wait(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
      }
      Pump(50ms);
    }
    return status_;
  }

  // The terminal's foreground process group (the job a shell runs in it).
  pid_t Foreground() const {
    pid_t pg = -1;
    if (ioctl(master_, TIOCGPGRP, &pg) != 0) return -1;
    return pg;
  }

  // The terminal's settings as the program left them.
  termios Terminal() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  void Pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    poll(fds, err_ >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    Drain();
    int st = 0;
    if (!exited_ && waitpid(pid_, &st, WNOHANG) == pid_) {
      Drain();
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // A pipe's writer may have left a child behind; the pty is ours.
      for (int i = 0; i < 20 && master_ < 0 && DrainOnce(out_, output_) > 0; ++i) {
      }
    }
  }
  void Drain() {
    while (DrainOnce(out_, output_) > 0) {
    }
    if (err_ >= 0) {
      while (DrainOnce(err_, errors_) > 0) {
      }
    }
  }
  static ssize_t DrainOnce(int fd, std::string& into) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n;
  }

  pid_t pid_ = -1;
  int master_ = -1, slave_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string output_, errors_;
};

}  // namespace logintest
