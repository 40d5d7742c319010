// Acting with the rights of a control-socket caller for the file steps of an
// operation, so the root daemon reads and creates only what that user may.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "corelib/base/err.h"

namespace client::daemon::server {

// The identity of a caller as the control socket's peer credentials give it.
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  // 0 when unknown. With a pid, the supplementary groups of that process
  // count as well.
  pid_t pid = 0;
};

// The refusal of a file step for a call that carries no caller identity.
corelib::Err NoCallerIdentityError();

// The supplementary groups of the caller's process: read from
// /proc/<pid>/status, and only while that process still has the caller's
// effective uid and gid (a reused pid gives none).
std::vector<gid_t> CallerGroups(const Caller& caller);

// While alive, the file-system identity of the calling thread (fsuid, fsgid
// and supplementary groups) is the caller's; other threads keep the daemon's
// rights. Raw system calls are used because glibc's setgroups changes every
// thread of the process. Create, use and destroy it on one thread, around
// open/stat steps only.
class CallerRights {
 public:
  explicit CallerRights(const Caller& caller);
  ~CallerRights();
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;

  // Whether the switch took place; on failure the thread's rights are
  // unchanged and the file step must not run.
  corelib::Result<void> status() const;

 private:
  void restore();

  std::optional<corelib::Err> error_;
  bool groupsSet_ = false, gidSet_ = false, uidSet_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

}  // namespace client::daemon::server
