#include "corelib/config/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "corelib/base/fd.h"

namespace corelib::config {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

std::string DirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(OsError("getwd", "", errno));
  return JoinPath(buf, p);
}

std::string ResolveLinks(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

namespace {

// Temporary files are named "." + base + ".tmp-<pid>-<number>" beside the
// target; the writer holds an exclusive flock on its file from creation to
// rename, which is how a later save tells a dead writer's leftover from a
// file that is still being written.
std::string TempPrefix(const std::string& target) {
  return "." + target.substr(target.rfind('/') + 1) + ".tmp-";
}

std::string TempName(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  return JoinPath(DirOf(target), TempPrefix(target) + std::to_string(getpid()) + "-" +
                                     std::to_string(seed ^ counter.fetch_add(1)));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True for the names TempName gives for this target.
bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  size_t dash = rest.find('-');
  return dash != std::string_view::npos && AllDigits(rest.substr(0, dash)) &&
         AllDigits(rest.substr(dash + 1));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mode a plain create gives a new file: 0644 less the umask. Read from
// /proc because umask() can only be read by changing it, which would race
// with other threads creating files.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (auto status = ReadWholeFile("/proc/self/status"); status.has_value()) {
    size_t at = status->find("\nUmask:");
    if (at != std::string::npos) mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }
  return 0644 & ~mask;
}

}  // namespace

void RemoveStaleTemps(const std::string& target) {
  const std::string dir = DirOf(target);
  const std::string prefix = TempPrefix(target);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return;
  DIR* d = ::fdopendir(::dup(dfd.get()));
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (IsTempName(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    Fd f(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.get() < 0) continue;
    struct stat fst {}, nst {};
    if (::fstat(f.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    // A live writer holds the lock.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Unlinked only while the name still refers to the locked file.
    if (::fstatat(dfd.get(), name.c_str(), &nst, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(fst, nst)) {
      continue;
    }
    ::unlinkat(dfd.get(), name.c_str(), 0);
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> AtomicWriteFile(const std::string& path, std::string_view data,
                             const WriteHook& hook) {
  auto step = [&](WriteStep s) -> Result<void> { return hook ? hook(s) : Ok(); };

  // Follow links one by one, so that a link to a missing file still leads
  // to where the file is to be created.
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    if (hops == 40) return Fail(OsError("open", path, ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(OsError("readlink", target, errno));
    std::string_view link(buf, static_cast<size_t>(n));
    target = link.front() == '/' ? CleanPath(link) : JoinPath(DirOf(target), link);
  }
  struct stat st {};
  bool exists = true;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(OsError("stat", target, errno));
    exists = false;
  }

  RemoveStaleTemps(target);

  if (auto r = step(WriteStep::kCreate); !r.has_value()) return r;
  std::string temp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = TempName(target);
    // Readable by the owner alone until the data is whole; the final mode
    // is given on the descriptor just before the rename.
    int f = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f < 0 && errno == EEXIST) continue;
    if (f < 0) return Fail(OsError("open", temp, errno));
    Fd candidate(f);
    // The umask may have taken bits from 0600; the owner needs them all.
    const char* failed = ::fchmod(f, 0600) != 0 ? "chmod" : ::flock(f, LOCK_EX) != 0 ? "lock" : nullptr;
    if (failed != nullptr) {
      int e = errno;
      ::unlink(temp.c_str());
      return Fail(OsError(failed, temp, e));
    }
    // Another save may have taken the file for a dead writer's leftover
    // before the lock was held: then it is gone, and a new name is tried.
    struct stat fst {}, nst {};
    if (::fstat(f, &fst) != 0 || ::lstat(temp.c_str(), &nst) != 0 || !SameFile(fst, nst)) continue;
    fd.reset(candidate.release());
  }
  if (fd.get() < 0) return Fail(OsError("open", temp, EEXIST));

  // The lock lives on a second descriptor until the rename is done, so the
  // first one can be closed (and its error seen) while the name stays ours.
  Fd lock;
  auto fail = [&](const Err& e) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return Fail(e);
  };

  if (auto r = step(WriteStep::kWrite); !r.has_value()) return fail(r.error());
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError("write", temp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (auto r = step(WriteStep::kSync); !r.has_value()) return fail(r.error());
  if (::fsync(fd.get()) != 0) return fail(OsError("sync", temp, errno));
  if (exists) {
    if (auto r = step(WriteStep::kOwner); !r.has_value()) return fail(r.error());
    struct stat tst {};
    if (::fstat(fd.get(), &tst) != 0) return fail(OsError("stat", temp, errno));
    if ((tst.st_uid != st.st_uid || tst.st_gid != st.st_gid) &&
        ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      return fail(OsError("chown", temp, errno));
    }
  }
  if (auto r = step(WriteStep::kMode); !r.has_value()) return fail(r.error());
  const mode_t mode = exists ? (st.st_mode & 07777) : NewFileMode();
  if (::fchmod(fd.get(), mode) != 0) return fail(OsError("chmod", temp, errno));
  if (auto r = step(WriteStep::kClose); !r.has_value()) return fail(r.error());
  lock.reset(::dup(fd.get()));
  if (lock.get() < 0) return fail(OsError("dup", temp, errno));
  if (fd.Close() != 0) {
    ::unlink(temp.c_str());
    return Fail(OsError("close", temp, errno));
  }
  if (auto r = step(WriteStep::kRename); !r.has_value()) {
    ::unlink(temp.c_str());
    return r;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(OsError("rename", temp, e));
  }
  lock.reset();
  // The rename itself must reach the disk before we report success.
  if (auto r = step(WriteStep::kSyncDir); !r.has_value()) return r;
  const std::string dir = DirOf(target);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(OsError("open", dir, errno));
  if (::fsync(dfd.get()) != 0) return Fail(OsError("sync", dir, errno));
  return Ok();
}

}  // namespace corelib::config
