// kelm_systemd_boot: boots the machine's systemd as PID 1 of a container
// whose root is the host's / under an overlay with a tmpfs above, so nothing
// the container writes reaches the host; its mounts are shared, as a host's.
//   kelm_systemd_boot --cgroup DIR --console TTY --pid-file FILE --unit TARGET
//                     [--bind PATH]... [--share HOSTDIR]
// DIR is an empty cgroup (v2) that the caller made and removes; the container
// runs in it, as the root of its own cgroup namespace. TTY becomes
// /dev/console (the caller reads the other end). The pid of the container's
// init, as this process's namespace sees it, is written to FILE once it
// exists. Each PATH is bound at the same place inside; HOSTDIR appears as
// /mnt/rig. TARGET is the unit systemd starts at boot.
// Ends with the init's status: 0 after a poweroff (the init then ends by
// SIGINT), else its exit status or 128 + its signal.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kelm_systemd_boot: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(125);
}

void Mount(const std::string& src, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr) {
  if (mount(src.empty() ? nullptr : src.c_str(), target.c_str(), type, flags, data) != 0)
    Die("mount " + (type ? std::string(type) : src) + " on " + target);
}

void MkdirP(const std::string& path, mode_t mode = 0755) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Die("mkdir " + part);
    }
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("write " + path);
  close(fd);
}

struct Args {
  std::string cgroup, console, pidFile, unit, share;
  std::vector<std::string> binds;
};

// A /dev of the container's own: the few nodes a service uses, a devpts
// instance of its own and the console.
void MakeDev(const std::string& root, const std::string& console) {
  const std::string dev = root + "/dev";
  Mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755");
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  const Node nodes[] = {{"null", 1, 3},    {"zero", 1, 5}, {"full", 1, 7},      {"random", 1, 8},
                        {"urandom", 1, 9}, {"tty", 5, 0},  {"net/tun", 10, 200}};
  MkdirP(dev + "/net");
  for (const Node& n : nodes) {
    const std::string p = dev + "/" + n.name;
    if (mknod(p.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0) Die("mknod " + p);
    chmod(p.c_str(), 0666);
  }
  MkdirP(dev + "/pts");
  Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5");
  if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0) Die("symlink ptmx");
  MkdirP(dev + "/shm", 01777);
  for (const char* fd : {"stdin", "stdout", "stderr"}) {
    const std::string target = std::string("/proc/self/fd/") + (fd[3] == 'i' ? "0" : fd[3] == 'o' ? "1" : "2");
    symlink(target.c_str(), (dev + "/" + fd).c_str());
  }
  symlink("/proc/self/fd", (dev + "/fd").c_str());
  WriteFile(dev + "/console", "");
  Mount(console, dev + "/console", nullptr, MS_BIND);
}

// /proc with /proc/sys read-only but its net part writable: the boot's
// sysctl settings must not reach the host, the daemon's (its network
// namespace's) may.
void MakeProc(const std::string& root) {
  const std::string proc = root + "/proc";
  Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  Mount(proc + "/sys", proc + "/sys", nullptr, MS_BIND | MS_REC);
  Mount(proc + "/sys/net", proc + "/sys/net", nullptr, MS_BIND | MS_REC);
  Mount("", proc + "/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
  if (access((proc + "/sysrq-trigger").c_str(), F_OK) == 0) {  // absent from kernels without it
    Mount(proc + "/sysrq-trigger", proc + "/sysrq-trigger", nullptr, MS_BIND);
    Mount("", proc + "/sysrq-trigger", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
  }
}

[[noreturn]] void RunInit(const Args& a) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Mount("", "/", nullptr, MS_REC | MS_PRIVATE);
  // The staging area: a tmpfs over /mnt of this mount namespace only. The
  // overlay's lower layer is the root file system itself, which does not
  // see this mount.
  Mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755");
  MkdirP("/mnt/upper");
  MkdirP("/mnt/work");
  MkdirP("/mnt/root");
  const std::string root = "/mnt/root";
  Mount("overlay", root, "overlay", 0, "lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work");
  // The machine's own /run and /tmp come before the binds, so that a tree
  // below /tmp (a clone there) is not hidden by them; and /tmp, new and
  // empty, is not cleared at boot, which would reach into such a bind.
  Mount("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  Mount("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  MkdirP(root + "/etc/tmpfiles.d");
  WriteFile(root + "/etc/tmpfiles.d/tmp.conf", "");
  for (const std::string& b : a.binds) {
    MkdirP(root + b);
    Mount(b, root + b, nullptr, MS_BIND | MS_REC);
  }
  if (!a.share.empty()) {
    MkdirP(root + "/mnt/rig");
    Mount(a.share, root + "/mnt/rig", nullptr, MS_BIND);
  }
  MakeProc(root);
  Mount("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
  Mount("cgroup2", root + "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  MakeDev(root, a.console);
  // The boot target: journald and whatever the test enables into it.
  WriteFile(root + "/etc/systemd/system/" + a.unit,
            "[Unit]\nDescription=kelm test machine\nWants=systemd-journald.service\nAllowIsolate=yes\n");
  // A machine id of the container's own (journald keys its files by it).
  WriteFile(root + "/etc/machine-id", "");
  if (chdir(root.c_str()) != 0) Die("chdir " + root);
  if (syscall(SYS_pivot_root, ".", ".") != 0) Die("pivot_root");
  if (umount2(".", MNT_DETACH) != 0) Die("umount old root");
  if (chdir("/") != 0) Die("chdir /");
  // A host's tree is shared (systemd makes it so at boot, but not in a
  // container): a file system mounted later, such as a stick under /media,
  // reaches the services' own mount namespaces. The peer groups made here
  // are this namespace's; the host's tree was cut off above.
  Mount("", "/", nullptr, MS_REC | MS_SHARED);
  sethostname("kelm-rig", 8);

  setsid();
  const int fd = open("/dev/console", O_RDWR);
  if (fd < 0) Die("open /dev/console");
  ioctl(fd, TIOCSCTTY, 1);
  dup2(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
  const std::string unitArg = "systemd.unit=" + a.unit;
  char* argv[] = {const_cast<char*>("/lib/systemd/systemd"), const_cast<char*>(unitArg.c_str()),
                  const_cast<char*>("systemd.show_status=0"), nullptr};
  char* envp[] = {const_cast<char*>("container=other"), nullptr};
  execve(argv[0], argv, envp);
  Die("exec /lib/systemd/systemd");
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--cgroup")
      a.cgroup = v;
    else if (k == "--console")
      a.console = v;
    else if (k == "--pid-file")
      a.pidFile = v;
    else if (k == "--unit")
      a.unit = v;
    else if (k == "--bind")
      a.binds.push_back(v);
    else if (k == "--share")
      a.share = v;
    else {
      std::fprintf(stderr, "kelm_systemd_boot: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (a.cgroup.empty() || a.console.empty() || a.pidFile.empty() || a.unit.empty()) {
    std::fprintf(stderr, "usage: kelm_systemd_boot --cgroup DIR --console TTY --pid-file FILE --unit TARGET\n");
    return 2;
  }
  WriteFile(a.cgroup + "/cgroup.procs", std::to_string(getpid()) + "\n");
  if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWCGROUP | CLONE_NEWPID) != 0)
    Die("unshare");
  const pid_t init = fork();
  if (init < 0) Die("fork");
  if (init == 0) RunInit(a);
  const std::string tmp = a.pidFile + ".new";
  WriteFile(tmp, std::to_string(init) + "\n");
  if (rename(tmp.c_str(), a.pidFile.c_str()) != 0) Die("rename " + tmp);
  int status;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) return 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
