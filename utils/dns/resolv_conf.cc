// The resolver-file method: /etc/resolv.conf written by the daemon, with a
// record of what stood there before (a file, kept as a backup copy, a
// symbolic link, or nothing) so that it can be put back, also after a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "corelib/base/fd.h"
#include "corelib/base/quote.h"
#include "corelib/config/files.h"
#include "utils/dns/internal.h"

namespace utils::dns {

using corelib::Err;
using corelib::Fail;
using corelib::Fd;
using corelib::Result;

Result<std::string> readFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(corelib::OsError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(corelib::OsError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(corelib::OsError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return corelib::Ok();
}

// Writes in place: created with 0644, or truncated and rewritten. In place
// because /etc/resolv.conf may be a bind mount that a rename cannot replace.
Result<void> WriteFileInPlace(const std::string& path, std::string_view data, int extra_flags) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0644));
  if (fd.get() < 0) return Fail(corelib::OsError("open", path, errno));
  if (auto w = WriteAll(fd.get(), path, data); !w.has_value()) return w;
  if (fd.Close() != 0) return Fail(corelib::OsError("close", path, errno));
  return corelib::Ok();
}

// The backup and the state record are replaced whole through a temporary
// file, so a crash never leaves a torn copy that a restore would trust; the
// temporary file is private to root until it is renamed, and one that a
// killed run left is removed. Older runs named it path + ".tmp".
Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  unlink((path + ".tmp").c_str());
  return corelib::config::AtomicWriteFile(path, data);
}

// Removal where a missing file already counts as removed.
Result<void> RemoveIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(corelib::OsError("remove", path, errno));
  }
  return corelib::Ok();
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(corelib::OsError("readlink", path, errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::string formatResolvConfState(const resolvConfState& st) {
  switch (st.Kind) {
    case resolvConfKind::absent:
      return "kind: absent\n";
    case resolvConfKind::symlink:
      return "kind: symlink\ntarget: " + st.Target + "\n";
    case resolvConfKind::file:
      break;
  }
  return "kind: file\n";
}

resolvConfState parseResolvConfState(std::string_view text) {
  resolvConfState st;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "kind") {
      st.Kind = value == "absent"    ? resolvConfKind::absent
                : value == "symlink" ? resolvConfKind::symlink
                                     : resolvConfKind::file;
    } else if (name == "target") {
      st.Target = std::string(value);
    }
  }
  if (st.Kind == resolvConfKind::symlink && st.Target.empty()) st.Kind = resolvConfKind::file;
  return st;
}

Result<std::optional<resolvConfState>> readResolvConfState() {
  auto text = readFile(resolvConfStatePath);
  if (text.has_value()) return std::optional<resolvConfState>(parseResolvConfState(*text));
  if (!corelib::IsErrno(text.error(), ENOENT)) {
    return Fail(corelib::Errorf("failed to read {}: {}", resolvConfStatePath, text.error()));
  }
  // A backup without a record: the crash came between the two writes.
  struct stat st;
  if (lstat(resolvConfBackupPath, &st) == 0) return std::optional<resolvConfState>(resolvConfState{});
  return std::optional<resolvConfState>();
}

Result<void> writeResolvConfState(const resolvConfState& st) {
  if (auto w = WriteFileAtomic(resolvConfStatePath, formatResolvConfState(st)); !w.has_value()) {
    return Fail(corelib::Errorf("failed to record the {} state: {}", resolvConfPath, w.error()));
  }
  return corelib::Ok();
}

void clearResolvConfState() {
  unlink(resolvConfStatePath);
  unlink(resolvConfBackupPath);
}

Result<void> captureResolvConfState() {
  auto existing = readResolvConfState();
  if (!existing.has_value()) return Fail(existing.error());
  // Recorded once: a later capture must never back up a generated file.
  if (existing->has_value()) return corelib::Ok();

  struct stat st;
  if (lstat(resolvConfPath, &st) != 0) {
    if (errno == ENOENT) return writeResolvConfState({resolvConfKind::absent, ""});
    return Fail(corelib::Errorf("failed to inspect {}: {}", resolvConfPath,
                                corelib::OsError("lstat", resolvConfPath, errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = ReadLink(resolvConfPath);
    if (!target.has_value()) {
      return Fail(corelib::Errorf("failed to read the {} symlink: {}", resolvConfPath, target.error()));
    }
    return writeResolvConfState({resolvConfKind::symlink, *target});
  }
  auto content = readFile(resolvConfPath);
  if (!content.has_value()) {
    return Fail(corelib::Errorf("failed to read {}: {}", resolvConfPath, content.error()));
  }
  if (auto w = WriteFileAtomic(resolvConfBackupPath, *content); !w.has_value()) {
    return Fail(corelib::Errorf("failed to create DNS backup: {}", w.error()));
  }
  return writeResolvConfState({resolvConfKind::file, ""});
}

void RemoveStaleRecordTemps() {
  for (const std::string path : {resolvConfBackupPath, resolvConfStatePath}) {
    unlink((path + ".tmp").c_str());
    corelib::config::RemoveStaleTemps(path);
  }
}

Result<void> restoreResolvConf() {
  // A run killed while writing a record left its temporary file, whether or
  // not the record itself was written.
  RemoveStaleRecordTemps();
  auto rec = readResolvConfState();
  if (!rec.has_value()) return Fail(rec.error());
  if (!rec->has_value()) return corelib::Ok();
  const resolvConfState& st = **rec;
  switch (st.Kind) {
    case resolvConfKind::absent:
      if (auto r = RemoveIfPresent(resolvConfPath); !r.has_value()) {
        return Fail(corelib::Errorf("failed to remove {}: {}", resolvConfPath, r.error()));
      }
      break;
    case resolvConfKind::symlink: {
      if (auto r = RemoveIfPresent(resolvConfPath); !r.has_value()) {
        return Fail(corelib::Errorf("failed to clear {} before restoring its symlink: {}",
                                    resolvConfPath, r.error()));
      }
      int rc;
      do {
        rc = symlink(st.Target.c_str(), resolvConfPath);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        const Err cause = corelib::OsError("symlink " + st.Target, resolvConfPath, errno);
        return Fail(corelib::Errorf("failed to restore the {} symlink to {}: {}", resolvConfPath,
                                    st.Target, cause));
      }
      break;
    }
    case resolvConfKind::file: {
      auto backup = readFile(resolvConfBackupPath);
      if (!backup.has_value()) {
        clearResolvConfState();
        return Fail(corelib::Errorf("failed to read the DNS backup {}: {}", resolvConfBackupPath,
                                    backup.error()));
      }
      if (auto w = WriteFileInPlace(resolvConfPath, *backup, 0); !w.has_value()) {
        return Fail(corelib::Errorf("failed to restore {}: {}", resolvConfPath, w.error()));
      }
      break;
    }
  }
  clearResolvConfState();
  return corelib::Ok();
}

Result<std::string> generatedResolvConf(const std::vector<std::string>& servers) {
  std::string out = "# Generated by VPN\n";
  for (const std::string& s : servers) {
    auto addr = nameserverAddress(s);
    if (!addr.has_value()) return Fail(corelib::Errorf("failed to write DNS entry: {}", addr.error()));
    out += "nameserver " + *addr + "\n";
  }
  return out;
}

Result<void> Configurator::addDNSWithFile() {
  announceChange();
  if (auto c = captureResolvConfState(); !c.has_value()) return c;
  markApplied(MethodFileBackup);
  auto content = generatedResolvConf(DNSServers);
  if (!content.has_value()) return Fail(content.error());
  struct stat st;
  if (lstat(resolvConfPath, &st) == 0 && S_ISLNK(st.st_mode)) {
    // The link goes, never its target: that file belongs to whoever made it.
    if (unlink(resolvConfPath) != 0 && errno != ENOENT) {
      return Fail(corelib::Errorf("failed to detach the symlinked {}: {}", resolvConfPath,
                                  corelib::OsError("remove", resolvConfPath, errno)));
    }
  }
  if (auto w = WriteFileInPlace(resolvConfPath, *content, O_NOFOLLOW); !w.has_value()) {
    return Fail(corelib::Errorf("failed to write static DNS file: {}", w.error()));
  }
  return corelib::Ok();
}

}  // namespace utils::dns
