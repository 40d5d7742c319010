/*
 * Starts a tool with posix_spawn and gathers what it prints. Output, CombinedOutput and RunCommand
 * differ in the Capture value they give Run and in what they keep of its result. Run resolves the
 * name through LookPath, sets up a socket for input and two pipes for output, spawns, then feeds
 * and drains them in one poll loop. After the loop it reaps the child and turns the wait status
 * into a result or an error with an ExitError payload. Nothing is kept between calls; environ and
 * PATH are read afresh.
 */
#include "utils/exec.h"

#include "corelib/base/fd.h"
#include "corelib/base/quote.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

extern char** environ;

namespace utils {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Fd;
using corelib::Result;

// The regular-file test matters because directories usually carry the execute bit too and would
// pass access. stat follows symbolic links, so a link to a program counts.
bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// keys holds the order of first appearance and values the latest entry, so an override keeps the
// old position: inherited A=1, B=2 plus extra A=3 gives A=3, B=2. An entry without '=' is its own
// key, as substr with npos takes it whole.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  // Later entries win, as with the extra entries on top of the inherited ones.
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  auto add = [&](const std::string& entry) {
    const size_t eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    if (!values.count(key)) keys.push_back(key);
    values[key] = entry;
  };
  for (char** e = environ; e && *e; ++e) add(*e);
  for (const auto& e : extra) add(e);
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(values[k]);
  return out;
}

std::string SignalText(int sig) {
  std::string s = strsignal(sig);
  // Turns "Terminated" into "terminated" but leaves a leading abbreviation such as "CPU" alone.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

enum class Capture { kNone, kStdout, kCombined };

struct RunResult {
  std::string out;
  std::string err;
};

Result<RunResult> Run(const Command& cmd, Capture capture) {
  auto path = LookPath(cmd.name);
  if (!path.has_value()) return Fail(path.error());

  // Standard input is a socket so that writing to a tool that quit early
  // gives EPIPE without raising SIGPIPE (MSG_NOSIGNAL).
  int in_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Fail(corelib::OsError("socketpair", "", errno));
  }
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);
  shutdown(in_parent.get(), SHUT_RD);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(corelib::OsError("pipe", "", errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(corelib::OsError("pipe", "", errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so the tool keeps 0, 1 and 2 while the O_CLOEXEC
  // originals close at exec.
  posix_spawn_file_actions_adddup2(&fa, in_child.get(), 0);
  if (capture == Capture::kNone) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
    // In combined mode both streams share one pipe, which preserves the order of writes; err_read
    // then reaches its end without data.
    posix_spawn_file_actions_adddup2(&fa, capture == Capture::kCombined ? out_write.get() : err_write.get(), 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The tool starts with default signal handling whatever this process set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own: Ctrl-C in the terminal or a stop sent to
  // the whole service reaches this process only, which then ends the tool
  // (wireguard-go, resolvconf) in the order its tear-down needs.
  posix_spawnattr_setpgroup(&attr, 0);
  // A setting takes effect only with its flag. Group 0 means a group numbered like the child's
  // pid, which kill(-pid) below depends on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // argv and envp hold bare pointers into argv_s and env_s, so both vectors must stay alive and
  // unchanged until posix_spawn returns. argv[0] is the name as given, not the resolved path.
  std::vector<std::string> argv_s = {cmd.name};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = MergedEnv(cmd.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  // posix_spawn returns the error number instead of setting errno; pid may be used only when rc is
  // 0.
  const int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(corelib::Wrap(corelib::ErrnoError(rc), "fork/exec " + *path));
  // The parent must drop its write ends: while it held one, the reads below would never see end of
  // file.
  in_child.reset();
  out_write.reset();
  err_write.reset();

  SetNonBlocking(in_parent.get());
  if (cmd.stdin_data.empty()) in_parent.reset();
  size_t written = 0;
  RunResult res;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (cmd.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + cmd.timeout;
  bool timed_out = false;

  // End of file comes when the last holder of a write end closes it, so a background child that
  // inherited the output keeps this loop going after the tool itself has exited.
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_parent.get() >= 0) fds[idx_in = n++] = {in_parent.get(), POLLOUT, 0};
    if (out_read.get() >= 0) fds[idx_out = n++] = {out_read.get(), POLLIN, 0};
    if (err_read.get() >= 0) fds[idx_err = n++] = {err_read.get(), POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        // The group: a tool that forked leaves nothing running behind it.
        kill(-pid, SIGKILL);
        break;
      }
      // The cast dropped a fraction, so one is added: with 5.7 ms left, waiting 5 would wake too
      // early.
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    const int pr = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      kill(pid, SIGKILL);
      break;
    }
    // Any event counts, because poll reports hang-up and error unasked; the send or read that
    // follows then closes the descriptor.
    if (idx_in >= 0 && fds[idx_in].revents) {
      const ssize_t w = send(in_parent.get(), cmd.stdin_data.data() + written,
                             cmd.stdin_data.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == cmd.stdin_data.size()) {
        in_parent.reset();  // EOF for the tool, or it stopped reading
      }
    }
    auto drain = [](Fd& fd, std::string& into) {
      char buf[16384];
      // One read per wake-up: this end is blocking, and a second read on an emptied pipe could
      // hang.
      const ssize_t r = read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    if (idx_out >= 0 && fds[idx_out].revents) drain(out_read, res.out);
    if (idx_err >= 0 && fds[idx_err].revents) drain(err_read, res.err);
  }
  in_parent.reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(corelib::OsError("wait", "", errno));
  }
  ExitError ee;
  ee.stderr_text = std::move(res.err);
  // Copied, not moved, because the success path below still returns res.
  ee.output = res.out;
  // A run past its deadline fails even if the tool managed to exit with 0 before the kill.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !timed_out) {
    return res;
  }
  std::vector<Err> causes;
  if (timed_out) causes.push_back(ErrTimeout);
  std::string text;
  if (WIFSIGNALED(status)) {
    ee.signal = WTERMSIG(status);
    text = "signal: " + SignalText(ee.signal);
  } else {
    ee.status = WEXITSTATUS(status);
    text = "exit status " + std::to_string(ee.status);
  }
  return Fail(Err(std::move(text), std::move(causes)).WithPayload(std::move(ee)));
}

}  // namespace

// A name with a slash is tested as it stands, and the error tells a file that may not be run
// (EACCES) from a missing one. Other names use this process's PATH; a PATH entry in Command::env
// changes only what the tool sees.
Result<std::string> LookPath(std::string_view name) {
  const std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutable(n)) return n;
    return Fail(corelib::Wrap(corelib::ErrnoError(access(n.c_str(), F_OK) == 0 ? EACCES : ENOENT),
                              "exec: " + corelib::Quote(n)));
  }
  if (!n.empty()) {
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    // With <=, a trailing colon still counts: "/bin:" gives "/bin" and then an empty entry, which
    // stands for the current directory.
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + n;
      if (IsExecutable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return Fail(corelib::Wrap(ErrNotFound, "exec: " + corelib::Quote(n)));
}

Result<std::string> Output(const Command& cmd) {
  auto r = Run(cmd, Capture::kStdout);
  if (!r.has_value()) return Fail(r.error());
  return std::move(r->out);
}

Result<std::string> CombinedOutput(const Command& cmd) {
  auto r = Run(cmd, Capture::kCombined);
  if (!r.has_value()) return Fail(r.error());
  return std::move(r->out);
}

Result<void> RunCommand(const Command& cmd) {
  auto r = Run(cmd, Capture::kNone);
  if (!r.has_value()) return Fail(r.error());
  return {};
}

}  // namespace utils
