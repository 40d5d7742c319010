// Watches one configuration file for changes: inotify on its folder, a poll
// of its resolved link target, and a debounce so that a burst of changes
// gives one reload.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corelib/base/err.h"
#include "corelib/base/fd.h"
#include "corelib/task/task.h"

namespace corelib::config {

class FileWatcher {
 public:
  static constexpr std::chrono::milliseconds kDebounce{100};
  static constexpr std::chrono::milliseconds kLinkPoll{500};

  // Starts watching `file` (a cleaned absolute path). `on_change` runs on the
  // watcher's thread once a debounce period after a change, while the file
  // exists; a missing file at that moment ends the watch. Returns once the
  // folder watch is set up or has failed.
  static Result<std::unique_ptr<FileWatcher>> Start(std::string file,
                                                    std::function<void()> on_change);

  // Stops the watch and joins its thread (waiting for a running on_change).
  ~FileWatcher();

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 private:
  FileWatcher(std::string file, std::function<void()> on_change);
  void Run();

  const std::string file_;
  const std::string dir_;
  const std::function<void()> on_change_;
  std::string initial_target_;
  Fd inotify_fd_;
  Fd stop_fd_;
  // The watch; last, so it is joined before the descriptors close.
  task::TaskRegistry tasks_;
};

}  // namespace corelib::config
