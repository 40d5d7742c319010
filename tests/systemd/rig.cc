/*
 * Boots a systemd machine in a container through a launcher program, runs shell commands inside it
 * and takes it down again. Boot prepares a cgroup and a pseudo-terminal, starts the launcher,
 * learns the init's pid from a file and polls through Run until systemd is up. Run enters the
 * container by that pid, and RunAs and KeepLogs go through Run. A thread copies the console to a
 * log that failure messages quote. The destructor releases what Boot acquired, so a failed Boot
 * cleans up by dropping its Machine.
 */
#include "tests/systemd/rig.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "tests/lib/testlib.h"

namespace sysrig {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kTarget[] = "kelm-rig.target";

// This process's cgroup in the unified hierarchy ("0::<path>").
std::string OwnCgroup() {
  std::istringstream in(testlib::ReadFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    // The line "0::/a/b" gives "/a/b". With no such line the result is empty, and Boot makes its
    // cgroup right under the mount.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "";
}

// A true result means waitpid has reaped the child, so callers then set launcher_ to -1 and do not
// wait for or signal that pid again. For a child still running waitpid gives 0.
bool Exited(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

// Removes a cgroup with the ones systemd made below it, deepest first; they
// empty as the container's processes are reaped, so it tries for a while.
bool RemoveCgroup(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<std::string> dirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
    }
    // A path below another is longer than it, so sorting by length puts children before parents;
    // rmdir refuses a cgroup that still has children.
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& d : dirs) rmdir(d.c_str());
    if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

// Searches newlines backwards; one that ends the text does not count as a line. For "a", "b" and
// "c", each ended by a newline, and n = 2, it finds 5 (not counted), 3 and 1, so the result starts
// at 2 with "b". A text of fewer lines comes back whole.
std::string Tail(const std::string& text, size_t n) {
  size_t pos = text.size();
  while (n > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
    if (pos + 1 < text.size()) --n;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

std::unique_ptr<Machine> Machine::Boot(const Options& o, std::string* err) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Machine> m(new Machine());
  m->o_ = o;
  fs::create_directories(o.outDir);
  // The unified hierarchy, mounted here: the sandbox's /sys has none, and
  // this mount namespace is the test's own.
  m->cgroupMount_ = "/run/kelm-rig-cgroup." + std::to_string(getpid());
  fs::create_directories(m->cgroupMount_);
  if (mount("cgroup2", m->cgroupMount_.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    *err = "mount cgroup2: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // The cgroup tree is the host's: a name of this run's own, as rigs of
  // other sandboxes (where this process may have the same pid) can be
  // beside it.
  std::random_device random;
  m->cgroup_ = m->cgroupMount_ + OwnCgroup() + "/kelm-rig." + std::to_string(getpid()) + "." +
               std::to_string(random());
  if (mkdir(m->cgroup_.c_str(), 0755) != 0) {
    *err = "mkdir " + m->cgroup_ + ": " + std::strerror(errno);
    return nullptr;
  }

  int slave = -1;
  char tty[64];
  if (openpty(&m->console_, &slave, tty, nullptr, nullptr) != 0) {
    *err = "openpty: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // The launcher opens the terminal by its name. A slave end kept open here would hide the moment
  // when no process in the container holds the console.
  close(slave);
  const std::string consoleLog = o.outDir + "/console.log";
  m->consoleReader_ = std::thread([fd = m->console_, consoleLog] {
    std::ofstream out(consoleLog, std::ios::trunc);
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        out.write(buf, n);
        out.flush();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EIO) {
        // No process holds the console for a moment (between boot stages).
        std::this_thread::sleep_for(50ms);
        // Once the destructor has closed the descriptor this fails, which ends the thread and lets
        // the join return.
        if (fcntl(fd, F_GETFD) < 0) return;
      } else {
        return;
      }
    }
  });

  const std::string pidFile = o.outDir + "/init.pid";
  // The loop below takes the file's existence as the sign that init runs, so a pid left by an
  // earlier run must go first.
  fs::remove(pidFile);
  std::vector<std::string> argv = {o.bootProgram, "--cgroup", m->cgroup_, "--console", tty,
                                   "--pid-file",  pidFile,    "--unit",   kTarget};
  for (const auto& b : o.binds) argv.insert(argv.end(), {"--bind", b});
  if (!o.share.empty()) argv.insert(argv.end(), {"--share", o.share});
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must not change from here on. The array is
  // built before the fork because the reader thread already runs, and a child of a threaded
  // process should not allocate memory.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  m->launcher_ = fork();
  if (m->launcher_ == 0) {
    execv(cargv[0], cargv.data());
    _exit(127);
  }

  auto fail = [&](const std::string& why) {
    *err = why + "\n---- console:\n" + Tail(testlib::ReadFile(consoleLog), 40);
    return nullptr;
  };
  int status = 0;
  for (int i = 0; i < 300 && !fs::exists(pidFile); ++i) {
    if (Exited(m->launcher_, &status)) {
      // Keeps the destructor from powering off a launcher already reaped. The status in the
      // message is the raw wait value: exit code 125 shows as 32000.
      m->launcher_ = -1;
      return fail("kelm_systemd_boot ended with status " + std::to_string(status));
    }
    std::this_thread::sleep_for(20ms);
  }
  m->init_ = std::stoi(testlib::ReadFile(pidFile));
  // Up once systemd has left its start-up ("running", or "degraded" when a
  // unit of the boot failed, which the tests judge themselves).
  Result r;
  // Early calls can fail before systemd answers, hence the retries. The printed state decides, not
  // the exit status, which is nonzero for "degraded" too.
  for (int i = 0; i < 120; ++i) {
    r = m->Run("systemctl is-system-running --wait", 30s);
    if (r.out.find("running") != std::string::npos || r.out.find("degraded") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  if (r.out.find("running") == std::string::npos && r.out.find("degraded") == std::string::npos)
    return fail("systemd did not finish its start-up: " + r.out);
  m->bootSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return m;
}

// Returns true at once if the launcher was already reaped, so the destructor may follow an
// explicit call. Otherwise true needs the launcher to exit with 0 within about 30 seconds.
bool Machine::PowerOff() {
  if (launcher_ < 0) return true;
  Run("systemctl --no-block poweroff", 10s);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (Exited(launcher_, &status)) {
      launcher_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Killing the launcher kills the container's init (its death signal),
  // and the kernel ends every process of the namespace with it.
  kill(launcher_, SIGKILL);
  waitpid(launcher_, &status, 0);
  launcher_ = -1;
  return false;
}

// The order matters: the processes must end before their cgroup can be removed, and the cgroup is
// reached through the mount, which therefore goes last.
Machine::~Machine() {
  const bool clean = PowerOff();
  if (!clean) std::cerr << "sysrig: the machine did not power off cleanly; see " << o_.outDir << "/console.log\n";
  if (console_ >= 0) {
    close(console_);
    // read() on a closed descriptor returns at once.
  }
  if (consoleReader_.joinable()) consoleReader_.join();
  if (!cgroup_.empty() && !RemoveCgroup(cgroup_)) std::cerr << "sysrig: could not remove " << cgroup_ << "\n";
  if (!cgroupMount_.empty()) {
    umount2(cgroupMount_.c_str(), MNT_DETACH);
    rmdir(cgroupMount_.c_str());
  }
}

Result Machine::Run(const std::string& script, std::chrono::seconds limit) const {
  // env -i keeps the test's own environment out. timeout sends SIGTERM at the limit and SIGKILL 5
  // seconds later if the script still runs.
  const auto r = testlib::Exec({"nsenter",
                                "--target",
                                std::to_string(init_),
                                "--all",
                                "--",
                                "/usr/bin/env",
                                "-i",
                                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                "HOME=/root",
                                "LANG=C.UTF-8",
                                "TZ=UTC",
                                "SYSTEMD_PAGER=",
                                "SYSTEMD_COLORS=0",
                                "timeout",
                                "-k",
                                "5",
                                std::to_string(limit.count()),
                                "/bin/sh",
                                "-c",
                                "cd / && " + script});
  return {r.status, r.output};
}

// user and dir enter the command line unquoted, so they must be plain words, and a group named
// like the user must exist.
Result Machine::RunAs(const std::string& user, const std::string& dir, const std::string& script,
                      std::chrono::seconds limit) const {
  // setpriv, not su or runuser: no PAM session, nothing of logind.
  std::string quoted;
  // Ends the quoted string, adds an escaped quote and opens it again, so the inner shell gets the
  // script unchanged.
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return Run("home=$(getent passwd " + user + " | cut -d: -f6) && cd " + dir + " && exec env HOME=\"$home\" USER=" +
                 user + " setpriv --reuid=" + user + " --regid=" + user + " --init-groups /bin/sh -c '" + quoted + "'",
             limit);
}

// Needs the machine still running, since the journal is read inside it. A repeated name overwrites
// the earlier file.
void Machine::KeepLogs(const std::string& name) const {
  const Result j = Run("journalctl -b --no-pager -o short-monotonic", 60s);
  const std::string file = o_.outDir + "/" + name + ".journal";
  std::ofstream(file, std::ios::trunc) << j.out;
  std::cerr << "---- journal (whole: " << file << "):\n"
            << Tail(j.out, 80) << "---- console (whole: " << o_.outDir << "/console.log):\n"
            << Tail(testlib::ReadFile(o_.outDir + "/console.log"), 30);
}

}  // namespace sysrig
