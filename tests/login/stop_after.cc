// Runs a program and stops it, as a Ctrl-Z would, the instant its write of a
// text to standard output returns: before it runs one more instruction of its
// own. That is the stop that lands right after a prompt shows and before the
// prompt is ready for it, which the scheduler alone gives only now and then.
// Then it stops itself, so that the shell sees the whole job stopped; once
// continued, it waits for the program and ends as the program did.
//
//   STOP_AFTER=TEXT stop_after PROGRAM [ARG...]
//
// The text comes from the environment so that the shell's job line (printed
// at a stop and at `fg`) never holds it.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Whether the tracee's buffer [addr, addr + len) holds text.
bool Holds(pid_t pid, unsigned long long addr, unsigned long long len, std::string_view text) {
  std::string buf(len < 65536 ? len : 65536, '\0');
  iovec local{buf.data(), buf.size()};
  iovec remote{reinterpret_cast<void*>(addr), buf.size()};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return n > 0 && std::string_view(buf.data(), static_cast<size_t>(n)).find(text) != std::string_view::npos;
}

int Status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

int main(int argc, char** argv) {
  const char* text = getenv("STOP_AFTER");
  if (argc < 2 || text == nullptr || *text == '\0') {
    fprintf(stderr, "usage: STOP_AFTER=TEXT stop_after PROGRAM [ARG...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return 2;
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) {
    perror("stop_after: ptrace");
    return 2;
  }
  int pass = 0;  // a signal of the program's, handed on
  bool writing = false;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass) != 0) return 2;
    pass = 0;
    if (waitpid(pid, &st, 0) != pid) return 2;
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      fprintf(stderr, "stop_after: the program ended before it wrote the text\n");
      return Status(st);
    }
    const int sig = WSTOPSIG(st);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return 2;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        writing = info.entry.nr == SYS_write && info.entry.args[0] == 1 &&
                  Holds(pid, info.entry.args[1], info.entry.args[2], text);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && writing && info.exit.rval > 0) {
        break;
      }
    } else if ((st >> 16) == 0) {
      pass = sig;
    }
  }
  // Pending before the program runs on, so it is the first thing it meets.
  kill(pid, SIGTSTP);
  if (ptrace(PTRACE_DETACH, pid, nullptr, 0) != 0) return 2;
  while (waitpid(pid, &st, WUNTRACED) == pid) {
    if (!WIFSTOPPED(st)) return Status(st);
    raise(SIGTSTP);
  }
  return 2;
}
