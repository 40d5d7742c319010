// kelmarc's round trip to the daemon against `wg show all dump` talking to a
// userspace WireGuard device on the same machine, in alternating pairs
// (medians of 50 each), and kelmarc's start-up alone (`kelmarc version`).
// Runs inside kelm_sandbox: the daemon and the device live in its namespaces.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/testlib.h"

namespace {

constexpr int kRuns = 50;

// Wall time of one run of argv with its output discarded, in milliseconds;
// negative when it failed.
double timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? ms : -ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool waitFor(const char* path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (access(path, F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kelmarc = KELMARC_BIN;
  std::unique_ptr<testlib::Background> daemon;
  if (argc > 1) {
    daemon = testlib::Spawn({argv[1]});
    if (!waitFor("/run/kelmarc.sock", std::chrono::seconds(15))) {
      std::fprintf(stderr, "the daemon did not open /run/kelmarc.sock\n");
      return 1;
    }
  }

  std::vector<double> version;
  for (int i = 0; i < kRuns; ++i) version.push_back(timed({kelmarc, "version"}));
  std::printf("kelmarc version (start-up):  median %.2f ms of %d\n", median(version), kRuns);

  if (access("/run/kelmarc.sock", F_OK) != 0) {
    std::printf("no daemon on /run/kelmarc.sock: round trip not measured\n");
    return 0;
  }
  // show config reads the file limits too, which need the manager; without
  // one the status call alone is the nearest cheap call.
  std::vector<std::string> call = {kelmarc, "show", "config"};
  if (timed(call) < 0) call = {kelmarc, "show", "config", "--status"};

  // The reference: wg asking one userspace device for its whole state.
  auto wg = testlib::Spawn({"wireguard-go", "-f", "kelmbench0"});
  if (!waitFor("/run/wireguard/kelmbench0.sock", std::chrono::seconds(10))) {
    std::fprintf(stderr, "wireguard-go did not start\n");
    return 1;
  }

  std::vector<double> ours, ref;
  int failed = 0;
  for (int i = 0; i < kRuns; ++i) {
    double a = timed(call), b = timed({"wg", "show", "all", "dump"});
    if (a < 0 || b < 0) ++failed;
    ours.push_back(a < 0 ? -a : a);
    ref.push_back(b < 0 ? -b : b);
  }
  std::string what;
  for (size_t i = 1; i < call.size(); ++i) what += " " + call[i];
  double m1 = median(ours), m2 = median(ref);
  std::printf("kelmarc%s:  median %.2f ms of %d\n", what.c_str(), m1, kRuns);
  std::printf("wg show all dump:  median %.2f ms of %d\n", m2, kRuns);
  std::printf("ratio kelmarc / wg:  %.2f\n", m1 / m2);
  if (failed) std::printf("%d runs failed\n", failed);
  return 0;
}
