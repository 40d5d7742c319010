// kelm_sandbox: runs one command in fresh network, mount and PID namespaces so
// that a test may change links, routes, rules, /etc, /run and /var/log freely.
// Inside: loopback up, fresh /proc and /sys, tmpfs over /run, /etc as an
// overlay (writes go to a tmpfs), tmpfs over /etc/kelm, /var/log and /tmp
// (the run's own scratch space: what a test or the programs it starts leave
// there goes with the namespace; a checkout or a build under /tmp that the
// run works with stays visible).
// PID 1 of the namespace is this program: it reaps orphans and, when the
// command ends, kills whatever the command left running.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "kelm_sandbox: %s: %s\n", what, std::strerror(errno));
  std::_Exit(125);
}

void Mount(const char* src, const char* target, const char* type, unsigned long flags,
           const char* data) {
  if (mount(src, target, type, flags, data) != 0) {
    std::fprintf(stderr, "kelm_sandbox: mount %s on %s: %s\n", type, target, std::strerror(errno));
    std::_Exit(125);
  }
}

void LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) Die("get lo flags");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) Die("set lo up");
  close(fd);
}

// The entry right below /tmp that holds `path` ("/tmp/x" for
// "/tmp/x/build/t"), "/tmp" for /tmp itself, empty when outside /tmp.
std::string TmpEntryOf(const std::string& path) {
  if (path == "/tmp") return path;
  if (path.rfind("/tmp/", 0) != 0) return {};
  const size_t end = path.find('/', 5);
  return end == std::string::npos ? path : path.substr(0, end);
}

// A private /tmp that still shows the trees the run works in: a checkout or
// a build under /tmp (the working folder, the command, the build this
// launcher belongs to, whose programs the command runs, and the sources it
// was built from, whose peers and scripts the tests run) is bound back into it.
void PrivateTmp(const char* command) {
  std::vector<std::string> keep;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) keep.push_back(TmpEntryOf(buf));
  if (std::strchr(command, '/') != nullptr && realpath(command, buf) != nullptr) keep.push_back(TmpEntryOf(buf));
  if (realpath("/proc/self/exe", buf) != nullptr) keep.push_back(TmpEntryOf(buf));
#ifdef KELM_SOURCE_DIR
  if (realpath(KELM_SOURCE_DIR, buf) != nullptr) keep.push_back(TmpEntryOf(buf));
#endif
  std::vector<std::string> entries;
  for (const std::string& k : keep) {
    if (k == "/tmp") return;  // the run works in /tmp itself: leave it shared
    if (!k.empty() && std::find(entries.begin(), entries.end(), k) == entries.end()) entries.push_back(k);
  }
  std::vector<std::string> held;
  for (size_t i = 0; i < entries.size(); ++i) {
    held.push_back("/run/.sandbox/tmp-keep-" + std::to_string(i));
    mkdir(held.back().c_str(), 0700);
    Mount(entries[i].c_str(), held.back().c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  }
  Mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  for (size_t i = 0; i < entries.size(); ++i) {
    mkdir(entries[i].c_str(), 0755);
    Mount(held[i].c_str(), entries[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  }
}

void SetUpMounts(const char* command) {
  Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  Mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  Mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  mkdir("/run/.sandbox", 0700);
  mkdir("/run/.sandbox/etc-upper", 0755);
  mkdir("/run/.sandbox/etc-work", 0755);
  Mount("overlay", "/etc", "overlay", 0,
        "lowerdir=/etc,upperdir=/run/.sandbox/etc-upper,workdir=/run/.sandbox/etc-work");
  mkdir("/etc/kelm", 0755);
  Mount("tmpfs", "/etc/kelm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  mkdir("/var/log", 0755);
  Mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  mkdir("/var/log/kelm", 0755);
  PrivateTmp(command);
  // /var/run is a link to /run on Debian; make sure the wireguard socket
  // folder lands in the private /run either way.
  mkdir("/run/wireguard", 0755);
}

int RunAsInit(char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  SetUpMounts(argv[0]);
  LoopbackUp();
  unsetenv("KELM_SANDBOX_OUTER");
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    // Default dispositions for the test: PID 1 ignores signals it has no
    // handler for, and the test must not inherit that.
    signal(SIGTERM, SIG_DFL);
    execvp(argv[0], argv);
    std::fprintf(stderr, "kelm_sandbox: exec %s: %s\n", argv[0], std::strerror(errno));
    std::_Exit(127);
  }
  int result = 1;
  for (;;) {
    int status;
    pid_t w = wait(&status);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD
    }
    if (w == child) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Whatever the test left behind dies with the namespace.
      kill(-1, SIGKILL);
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelm_sandbox COMMAND [ARG...]\n");
    return 2;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) Die("unshare");
  pid_t init = fork();
  if (init < 0) Die("fork");
  if (init == 0) std::_Exit(RunAsInit(argv + 1));
  // If this process is killed (a test time-out), PID 1 of the namespace gets
  // SIGKILL through its death signal and everything inside goes with it.
  int status;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
