#include "client/daemon/server/caller_rights.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "corelib/rpc/status.h"

namespace client::daemon::server {

namespace {

// The kernel answers an invalid id with the current one and changes nothing.
constexpr long kQuery = -1;

long SetFsUid(long uid) { return ::syscall(SYS_setfsuid, uid); }
long SetFsGid(long gid) { return ::syscall(SYS_setfsgid, gid); }

int SetGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The second (effective) id of a "Uid:" or "Gid:" line.
bool EffectiveId(const std::string& rest, unsigned long& out) {
  std::istringstream in(rest);
  unsigned long real = 0, effective = 0;
  if (!(in >> real >> effective)) return false;
  out = effective;
  return true;
}

}  // namespace

corelib::Err NoCallerIdentityError() {
  return corelib::Err("permission denied: the caller's identity is unknown")
      .WithCode(static_cast<int>(corelib::rpc::StatusCode::PERMISSION_DENIED));
}

std::vector<gid_t> CallerGroups(const Caller& caller) {
  if (caller.pid <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(caller.pid) + "/status");
  std::string line;
  bool uidOk = false, gidOk = false;
  std::vector<gid_t> groups;
  while (std::getline(in, line)) {
    unsigned long id = 0;
    if (line.rfind("Uid:", 0) == 0) {
      uidOk = EffectiveId(line.substr(4), id) && id == caller.uid;
    } else if (line.rfind("Gid:", 0) == 0) {
      gidOk = EffectiveId(line.substr(4), id) && id == caller.gid;
    } else if (line.rfind("Groups:", 0) == 0) {
      std::istringstream g(line.substr(7));
      while (g >> id) groups.push_back(static_cast<gid_t>(id));
    }
  }
  if (!uidOk || !gidOk) return {};
  return groups;
}

CallerRights::CallerRights(const Caller& caller) {
  int n = ::getgroups(0, nullptr);
  if (n >= 0) {
    savedGroups_.resize(static_cast<size_t>(n));
    n = ::getgroups(n, savedGroups_.data());
  }
  if (n < 0) {
    error_ = corelib::OsError("getgroups", "", errno);
    return;
  }
  savedGroups_.resize(static_cast<size_t>(n));
  savedUid_ = static_cast<uid_t>(SetFsUid(kQuery));
  savedGid_ = static_cast<gid_t>(SetFsGid(kQuery));

  // Groups and gid first: once fsuid is not 0 the thread may lack the
  // capability for them.
  if (SetGroups(CallerGroups(caller)) != 0) {
    error_ = corelib::OsError("setgroups", "", errno);
    return;
  }
  groupsSet_ = true;
  SetFsGid(caller.gid);
  gidSet_ = true;
  if (static_cast<gid_t>(SetFsGid(kQuery)) != caller.gid) {
    error_ = corelib::Errorf("setfsgid {}: operation not permitted", caller.gid);
    restore();
    return;
  }
  SetFsUid(caller.uid);
  uidSet_ = true;
  if (static_cast<uid_t>(SetFsUid(kQuery)) != caller.uid) {
    error_ = corelib::Errorf("setfsuid {}: operation not permitted", caller.uid);
    restore();
    return;
  }
}

CallerRights::~CallerRights() { restore(); }

void CallerRights::restore() {
  // fsuid first: back at the daemon's id the thread regains the capability
  // to reset its groups.
  if (uidSet_) {
    SetFsUid(savedUid_);
    uidSet_ = false;
    if (static_cast<uid_t>(SetFsUid(kQuery)) != savedUid_) std::abort();
  }
  if (gidSet_) {
    SetFsGid(savedGid_);
    gidSet_ = false;
    if (static_cast<gid_t>(SetFsGid(kQuery)) != savedGid_) std::abort();
  }
  if (groupsSet_) {
    groupsSet_ = false;
    // A thread left with a caller's groups would hand them to later work.
    if (SetGroups(savedGroups_) != 0) std::abort();
  }
}

corelib::Result<void> CallerRights::status() const {
  if (error_.has_value()) return corelib::Fail(*error_);
  return corelib::Ok();
}

}  // namespace client::daemon::server
