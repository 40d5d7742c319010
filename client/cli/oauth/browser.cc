/*
 * Starts a browser on a URL by trying programs in a fixed order until one starts. openBrowser
 * picks the route: as root with a known desktop user it goes through sudo, otherwise it starts the
 * browser directly. Both routes spawn through spawnClean, which cuts the child off from this
 * process's descriptors and signal mask. Success mostly means that a program was started, not that
 * a page was shown.
 */
#include "client/cli/oauth/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "utils/exec.h"

extern char** environ;

namespace client::cli::oauth {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

// A started browser gets a moment to come up before the instructions follow.
constexpr auto kBrowserPause = std::chrono::milliseconds(500);

bool IsExecutableFile(const std::string& path) {
  // stat follows links, so a link to a program counts; one of the three execute bits is enough,
  // whether or not it applies to this user.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A path names itself; a bare name is looked up on PATH.
std::string Find(const std::string& candidate) {
  if (candidate.find('/') != std::string::npos) return IsExecutableFile(candidate) ? candidate : "";
  auto found = utils::LookPath(candidate);
  return found.has_value() ? *found : "";
}

}  // namespace

namespace {

// Starts path with args: standard input from /dev/null, output discarded and
// no other descriptor of ours, whatever its close-on-exec mark, so that a
// browser that outlives kelmarc holds neither the callback port nor anything
// else.
Result<pid_t> spawnClean(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers into argv_s, which must not grow or change from here until posix_spawn returns; the
  // null entry added after the loop ends the list.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added: 0 to 2 are replaced first, then everything from 3 up is
  // closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Threads of ours may block signals; the browser starts with none blocked.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno; pid is meaningful only
  // when rc is 0.
  if (rc != 0) return Fail(corelib::OsError("fork/exec", path, rc));
  return pid;
}

// Runs path with args as spawnClean starts it and waits: success on exit status 0.
Result<void> runClean(const std::string& path, const std::vector<std::string>& args) {
  auto pid = spawnClean(path, args);
  if (!pid.has_value()) return Fail(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(corelib::OsError("wait", path, errno));
  }
  // A death by signal counts as failure too; WEXITSTATUS has meaning only after WIFEXITED.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Err(path + " failed"));
  return {};
}

}  // namespace

Result<void> startDetached(const std::string& path, const std::vector<std::string>& args) {
  auto pid = spawnClean(path, args);
  if (!pid.has_value()) return Fail(pid.error());
  return {};
}

std::string findDisplayOwner() {
  if (std::string u = Env("SUDO_USER"); !u.empty()) return u;
  auto out = utils::Output({.name = "who", .timeout = std::chrono::seconds(5)});
  if (!out.has_value() || out->empty()) return "";
  // Keeps the first word of the first line: "user1 tty2 ..." gives "user1". With no blank or tab,
  // find_first_of gives npos and the whole output is kept.
  return out->substr(0, out->find_first_of(" \t"));
}

Result<void> openBrowserAsSudoUser(const std::string& url, const std::string& user) {
  std::string display = Env("DISPLAY");
  if (display.empty()) display = ":0";
  std::string sudo = Find("sudo");
  for (const char* browser : {"/usr/bin/google-chrome", "/usr/bin/chromium-browser", "/usr/bin/chromium",
                              "/usr/bin/firefox"}) {
    if (!IsExecutableFile(browser)) continue;
    if (sudo.empty()) break;
    // Success means that sudo was started; its exit status is not awaited.
    if (startDetached(sudo, {"-u", user, "DISPLAY=" + display, browser, url}).has_value()) {
      std::this_thread::sleep_for(kBrowserPause);
      return {};
    }
  }
  return Fail(Err("failed to open browser as user " + user));
}

Result<void> openBrowserDirect(const std::string& url) {
  for (const char* candidate :
       {"/usr/bin/google-chrome", "/usr/bin/chromium-browser", "/usr/bin/chromium", "/usr/bin/firefox",
        "/usr/bin/mozilla", "/opt/google/chrome/google-chrome", "/snap/bin/chromium", "/snap/bin/firefox",
        "google-chrome", "chromium-browser", "chromium", "firefox", "mozilla", "opera", "brave-browser",
        "microsoft-edge"}) {
    std::string path = Find(candidate);
    if (path.empty()) continue;
    if (startDetached(path, {url}).has_value()) {
      std::this_thread::sleep_for(kBrowserPause);
      return {};
    }
  }
  // Unlike the browsers above, xdg-open is waited for, because its exit status tells whether it
  // could hand the URL on; a failure leads to the fallbacks.
  if (std::string xdg = Find("xdg-open"); !xdg.empty() && runClean(xdg, {url}).has_value()) return {};
  for (const char* fallback : {"x-www-browser", "www-browser"}) {
    std::string path = Find(fallback);
    if (!path.empty() && startDetached(path, {url}).has_value()) return {};
  }
  return Fail(Err("no browser found"));
}

Result<void> openBrowser(const std::string& url) {
  if (getuid() == 0) {
    // Once an owner is found, the sudo route's result is final; only an empty owner falls through
    // to the direct route.
    if (std::string owner = findDisplayOwner(); !owner.empty()) return openBrowserAsSudoUser(url, owner);
  }
  return openBrowserDirect(url);
}

}  // namespace client::cli::oauth
