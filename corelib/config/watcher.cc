/*
 * Runs a callback after one file changes, or after the links behind it lead to a new target. Start
 * opens the descriptors, adds the folder watch, records the current target and then spawns the
 * thread that executes Run. Run sleeps in poll until a stop signal, a folder event, the next link
 * check or the end of a debounce, whichever comes first. The destructor signals through the
 * eventfd and joins, so the raw pointer held by the thread stays valid while it runs.
 */
#include "corelib/config/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "corelib/config/files.h"

namespace corelib::config {

namespace {
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

FileWatcher::FileWatcher(std::string file, std::function<void()> on_change)
    : file_(std::move(file)), dir_(DirOf(file_)), on_change_(std::move(on_change)) {}

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::string file,
                                                        std::function<void()> on_change) {
  std::unique_ptr<FileWatcher> w(new FileWatcher(std::move(file), std::move(on_change)));
  w->inotify_fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!w->inotify_fd_) return Fail(OsError("inotify_init1", "", errno));
  w->stop_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w->stop_fd_) return Fail(OsError("eventfd", "", errno));
  if (inotify_add_watch(w->inotify_fd_.get(), w->dir_.c_str(), kWatchMask) < 0) {
    return Fail(OsError("inotify_add_watch", w->dir_, errno));
  }
  // Taken before returning, so a change right after WatchConfig is seen.
  w->initial_target_ = ResolveLinks(w->file_);
  // The thread reads initial_target_ and both descriptors without a lock, so they must be set
  // before this call.
  w->tasks_.Spawn([p = w.get()](std::stop_token) { p->Run(); }, "kelm-conf-watch");
  return w;
}

FileWatcher::~FileWatcher() {
  if (stop_fd_) {
    uint64_t one = 1;
    while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  tasks_.JoinAll();
}

// A return from this loop ends the watch for good, because nothing here starts the thread again.
void FileWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  std::string recorded = initial_target_;  // the target events are compared with
  // Events and the link poll both update recorded, while polled changes in the poll alone.
  std::string polled = recorded;               // the last target the link poll saw
  auto next_poll = Clock::now() + kLinkPoll;
  std::optional<Clock::time_point> debounce;
  auto startDebounce = [&] {
    // A running debounce is not extended: changes at 0 and 60 ms give one callback due at 100 ms,
    // and steady writes cannot postpone it forever.
    if (!debounce) debounce = Clock::now() + kDebounce;
  };

  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (true) {
    auto now = Clock::now();
    auto wake = next_poll;
    if (debounce && *debounce < wake) wake = *debounce;
    int timeout_ms = 0;
    if (wake > now) {
      // Rounds up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until
      // the deadline.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    }
    pollfd fds[2] = {{stop_fd_.get(), POLLIN, 0}, {inotify_fd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[0].revents != 0) return;  // stopped

    if (n > 0 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      while (true) {
        ssize_t len = ::read(inotify_fd_.get(), buf, sizeof buf);
        if (len < 0 && errno == EINTR) continue;
        if (len < 0 && errno == EAGAIN) break;
        if (len <= 0) return;  // the notifier failed or closed
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if ((ev->mask & IN_Q_OVERFLOW) != 0) return;  // events were lost
          if ((ev->mask & IN_IGNORED) != 0) continue;
          // An event without a name concerns the folder itself.
          std::string path = ev->len > 0 ? JoinPath(dir_, ev->name) : dir_;
          if (path == file_) {
            std::string t = ResolveLinks(file_);
            if (!t.empty()) recorded = t;
            startDebounce();
            continue;
          }
          // Another name in the folder: it matters only when it moved where
          // the file's links lead (a retargeted link in a chain).
          std::string t = ResolveLinks(file_);
          if (t.empty() || t == recorded) continue;
          recorded = t;
          startDebounce();
        }
      }
    }

    now = Clock::now();
    if (now >= next_poll) {
      std::string t = ResolveLinks(file_);
      if (!t.empty() && t != polled) {
        polled = t;
        recorded = t;
        startDebounce();
      }
      next_poll = now + kLinkPoll;
    }
    if (debounce && now >= *debounce) {
      debounce.reset();
      // lstat examines the link itself, so a link whose target is missing still counts as present.
      struct stat st {};
      if (::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) return;  // the file is gone
      on_change_();
    }
  }
}

}  // namespace corelib::config
