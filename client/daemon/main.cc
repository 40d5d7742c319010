// kelmclient: the daemon's entry. Checks that it may run, brings up the
// configuration, logging, the daemon core and the control server in that
// order, tells the service manager its state, waits for a termination signal
// and takes everything down in reverse.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/server.h"
#include "client/daemon/config/config.h"
#include "client/daemon/config/log_settings.h"
#include "client/daemon/server/server.h"
#include "client/daemon/systemd_notify.h"
#include "client/daemon/utils/code_pages.h"
#include "client/daemon/utils/running.h"
#include "corelib/log/log.h"
#include "corelib/task/task.h"

namespace {

using corelib::log::R;
using namespace client::daemon;

// Before logging is set up: one line on standard error with the local date
// and time, then exit status 1.
template <typename... A>
[[noreturn]] void fatalPlain(fmt::format_string<A...> f, A&&... args) {
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", stamp, fmt::format(f, std::forward<A>(args)...));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown";
  }
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Takes the first termination signal; later ones stay pending and are never
// read, so they have no effect.
void signalWaiter(const sigset_t& set) {
  int sig = 0;
  if (sigwait(&set, &sig) != 0) sig = 0;
  R.Infof("receive signal [{}], stopping KELM Client Daemon...", signalName(sig));
  if (auto r = notifySystemd("Stopping KELM Client Daemon...", systemdStateStopping); !r.has_value()) {
    R.Warnf("Failed to notify systemd stopping status: {}", r.error());
  }
}

}  // namespace

int main() {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait for the one waiter, also while start-up runs.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The daemon has no terminal and nothing to reload; a hang-up (a terminal
  // it was started from, a broadcast SIGHUP) must not end it without its
  // teardown. The service manager stops it with SIGTERM.
  signal(SIGHUP, SIG_IGN);
  // Blocks of a megabyte and more (a large answer and its copies) are
  // mapped and given back when freed: without a fixed threshold glibc raises
  // it to the largest block freed, and a burst of large answers would stay
  // in the heap for the daemon's lifetime.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Two arenas for all threads: a dial, a call or a transfer runs on a
  // thread of its own, and each new thread's arena kept the pages of its
  // busiest moment long after the thread ended. The daemon's threads seldom
  // allocate at once, so they hardly wait for each other.
  mallopt(M_ARENA_MAX, 2);

  if (geteuid() != 0) fatalPlain("Please run with root privileges (e.g., use sudo).");

  // pgrep matches every process whose name contains the daemon's name, so
  // no helper program, script or test may carry that word in its name.
  auto running = client::daemon::utils::IsKelmClientRunning();
  if (!running.has_value()) fatalPlain("Failed to check if KELM Client Daemon is running: {}", running.error());
  if (*running) fatalPlain("A KELM Client Daemon instance is currently running. Please stop it first.");

  if (auto conf = config::GetLinuxClientConfig(); !conf.has_value()) {
    fatalPlain("Read client config failed, err={}", conf.error());
  }

  if (auto r = corelib::log::Init(config::DaemonLoggerConfig()); !r.has_value()) {
    fatalPlain("Failed to init logger: {}", r.error());
  }

  R.Infof("KELM Client Daemon version: {}", client::buildinfo::Version);
  R.Info("KELM Client Daemon starting...");
  if (auto r = notifySystemd("Initializing KELM Client Daemon", systemdStateStarting); !r.has_value()) {
    R.Warnf("Failed to notify systemd startup status: {}", r.error());
  }

  // A change the file could not take is written once the fault passes.
  corelib::task::TaskRegistry saver;
  saver.Spawn([](std::stop_token st) { config::RetryUnsaved(st, *corelib::task::Clock::Real()); }, "kelm-conf-save");

  auto core = server::Server::Init(client::buildinfo::Version);
  if (!core.has_value()) R.Fatalf("Failed to initialize server: {}", core.error());
  auto control = api::Server::Init(core->get());
  if (!control.has_value()) R.Fatalf("Failed to initialize gRPC server: {}", control.error());

  if (auto r = notifySystemd("KELM Client CLI socket is ready", systemdStateReady); !r.has_value()) {
    R.Warnf("Failed to notify systemd ready status: {}", r.error());
  }
  R.Info("KELM Client Daemon started successfully.");
  // Most of what start-up ran is not run again while the daemon waits.
  if (auto r = client::daemon::utils::ReleaseCodePages(); !r.has_value()) {
    R.Debugf("release code pages: {}", r.error());
  }

  // Blocked in every thread, the signals reach this wait only.
  signalWaiter(signals);

  const size_t leftBehind = (*control)->Shutdown();
  if (leftBehind == 0) control->reset();
  (*core)->Destroy();
  saver.JoinAll();
  // The tear-down's own records included.
  if (auto r = config::SaveUnsaved(); !r.has_value()) {
    R.Warnf("Failed to save the configuration file before the stop; its changes since the failure are lost: {}",
            r.error());
  }
  R.Info("KELM Client Daemon stopped gracefully.");
  if (leftBehind > 0) {
    // A call stuck in the kernel (a caller's file on a mount that never
    // answers) still runs in the control server and the core: neither is
    // freed under it, and the process ends without its exit handlers, which
    // would run beside that thread. The kernel ends the thread with it.
    (void)control->release();
    (void)core->release();
    corelib::log::Finish();
    std::_Exit(0);
  }
  core->reset();
  corelib::log::Finish();
  return 0;
}
