#include "client/daemon/server/file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "client/daemon/server/server.h"
#include "client/utils/errors.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

namespace {

Err Wrapped(std::string text, const Err& cause) { return Err(std::move(text), {cause}); }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx NewMd5() {
  MdCtx c(EVP_MD_CTX_new());
  if (c && EVP_DigestInit_ex(c.get(), EVP_md5(), nullptr) != 1) c.reset();
  return c;
}

std::string HexDigest(EVP_MD_CTX* c) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<void> writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(corelib::ErrnoError(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return corelib::Ok();
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> fileMd5(int fd, const std::string& path, std::stop_token stop) {
  MdCtx md = NewMd5();
  if (!md) return Fail(corelib::Errorf("failed to read file {}: md5 unavailable", path));
  std::vector<char> buf(fileChunkSize);
  for (off_t off = 0;;) {
    if (stop.stop_requested()) return Fail(Err("upload cancelled"));
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Err cause = corelib::OsError("read", path, errno);
      return Fail(Wrapped(fmt::format("failed to read file {}: {}", path, cause), cause));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    off += n;
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    Err cause = corelib::OsError("seek", path, errno);
    return Fail(Wrapped(fmt::format("failed to read file {}: {}", path, cause), cause));
  }
  return HexDigest(md.get());
}

namespace {

constexpr long kProcMagic = 0x9fa0;

bool onProc(int fd) {
  struct statfs fs{};
  return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// The elements of a path, "." and empty ones left out.
void pushParts(std::string_view path, std::deque<std::string>& front) {
  std::deque<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  front.insert(front.begin(), parts.begin(), parts.end());
}

// The mount flags of statfs(2) (f_flags), valid when kStValid is set.
constexpr long kStValid = 0x0020, kStNoSymfollow = 0x2000;

// Whether the mount that holds fd was mounted nosymfollow.
bool onNoSymfollowMount(int fd) {
  struct statfs fs{};
  return ::fstatfs(fd, &fs) == 0 && (fs.f_flags & kStValid) != 0 && (fs.f_flags & kStNoSymfollow) != 0;
}

// fs.protected_symlinks; unreadable counts as on, the setting of the
// distributions.
bool protectedSymlinks() {
  corelib::Fd fd(::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
  char c = '1';
  if (fd.get() >= 0 && ::read(fd.get(), &c, 1) != 1) c = '1';
  return c != '0';
}

// The kernel's refusal of a link as the last element of a path in a
// sticky, world-writable folder: followed only when it belongs to the one
// who follows it (the thread's fsuid) or to the folder's owner.
bool protectedLink(const struct stat& link, const struct stat& folder) {
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  const auto fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));  // -1 changes nothing
  if (link.st_uid == fsuid || link.st_uid == folder.st_uid) return false;
  return protectedSymlinks();
}

// open(2) of a path that a caller names, one element at a time: an
// ordinary link is followed by its text with the rights in force, and the
// kernel's rules for links hold as in its own walk (nosymfollow mounts,
// fs.protected_symlinks). A walk that reaches a folder of a proc file system
// (/proc/self, /proc/<pid>, /dev/fd, any mount of proc) stops there, before
// it looks up anything in it, with *intoProc set: a thread of the daemon
// sees its own process entries there whatever identity it took, the magic
// links among them lead through its descriptors, and even whether an entry
// exists would tell the caller what it could not learn itself.
int openWalking(const std::string& path, int flags, mode_t mode, bool* intoProc) {
  constexpr int kMaxLinks = 40;  // as the kernel's own walk
  std::deque<std::string> parts;
  pushParts(path, parts);
  const bool wantDir = !path.empty() && path.back() == '/';
  corelib::Fd dir(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  if (parts.empty()) return ::openat(dir.get(), ".", flags, mode);
  int links = 0;
  while (!parts.empty()) {
    if (onProc(dir.get())) {
      *intoProc = true;
      errno = EACCES;
      return -1;
    }
    const std::string name = std::move(parts.front());
    parts.pop_front();
    if (parts.empty() && ((flags & O_NOFOLLOW) != 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))) {
      // A last element that is not followed (O_NOFOLLOW, or made anew) is
      // the kernel's to open: it follows no link there.
      if (wantDir && (flags & O_CREAT) != 0) {
        errno = EISDIR;
        return -1;
      }
      return ::openat(dir.get(), name.c_str(), flags | (wantDir ? O_DIRECTORY : 0), mode);
    }
    corelib::Fd at(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) return -1;
    struct stat st{};
    if (::fstat(at.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      // In the kernel's order: the owner rule for the last element first.
      if (parts.empty()) {
        struct stat folder{};
        if (::fstat(dir.get(), &folder) != 0) return -1;
        if (protectedLink(st, folder)) {
          errno = EACCES;
          return -1;
        }
      }
      if (onNoSymfollowMount(at.get())) {
        errno = ELOOP;
        return -1;
      }
      std::vector<char> target(PATH_MAX);
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return -1;
      if (n == 0 || static_cast<size_t>(n) >= target.size()) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
      }
      const std::string_view text(target.data(), static_cast<size_t>(n));
      if (text[0] == '/') {
        dir = corelib::Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return -1;
      }
      pushParts(text, parts);
      if (parts.empty()) return ::openat(dir.get(), ".", flags, mode);
      continue;
    }
    if (parts.empty()) {
      // Replaced by a link since the look above: refused, never followed.
      return ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | (wantDir ? O_DIRECTORY : 0), mode);
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    dir = std::move(at);
  }
  errno = ENOENT;  // not reached: the last element returns above
  return -1;
}

// The kernel's interface file systems: what they hold is made by the
// kernel, and for /proc/self, /proc/thread-self and the like it depends on
// who reads. Any thread of the daemon reads the daemon's own there, whatever
// identity it took for the caller, so none of them is uploaded.
std::optional<std::string_view> kernelFileSystem(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return std::nullopt;
  static constexpr struct {
    unsigned long magic;
    std::string_view name;
  } kKinds[] = {
      {0x9fa0, "proc"},          {0x62656572, "sysfs"},    {0x64626720, "debugfs"},   {0x74726163, "tracefs"},
      {0x73636673, "securityfs"}, {0x27e0eb, "cgroup"},     {0x63677270, "cgroup2"},   {0xcafe4a11, "bpf"},
      {0x62656570, "configfs"},  {0xde5e81e4, "efivarfs"}, {0x6165676c, "pstore"},    {0xf97cff8c, "selinuxfs"},
  };
  for (const auto& k : kKinds) {
    if (static_cast<unsigned long>(fs.f_type) == k.magic) return k.name;
  }
  return std::nullopt;
}

constexpr std::string_view kProcFile = "a file of the kernel's proc file system";

// The one answer for a download whose path leads into proc, whatever is
// there.
Err downloadIntoProc(const std::string& path) {
  return corelib::Errorf("failed to create output file {}: open {}: {} is not created", path, path, kProcFile);
}

}  // namespace

Result<corelib::Fd> openUploadFile(const std::string& path, const Caller* caller) {
  corelib::Fd fd;
  int err = 0;
  bool intoProc = false;
  {
    std::optional<CallerRights> as;
    if (caller != nullptr) {
      as.emplace(*caller);
      if (auto s = as->status(); !s.has_value()) return Fail(s.error());
    }
    // Never as a controlling terminal: the daemon leads its session, and a
    // caller's pty would become its terminal.
    fd = corelib::Fd(openWalking(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, &intoProc));
    err = errno;
  }
  if (intoProc) {
    return Fail(corelib::Errorf("failed to open file {}: open {}: {} is not uploaded", path, path, kProcFile));
  }
  if (fd.get() < 0) {
    Err cause = corelib::OsError("open", path, err);
    return Fail(Wrapped(fmt::format("failed to open file {}: {}", path, cause), cause));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    Err cause = corelib::OsError("stat", path, errno);
    return Fail(Wrapped(fmt::format("failed to open file {}: {}", path, cause), cause));
  }
  // A FIFO or a device would block the transfer or never end it.
  if (!S_ISREG(st.st_mode)) {
    return Fail(corelib::Errorf("failed to open file {}: open {}: not a regular file", path, path));
  }
  if (auto kind = kernelFileSystem(fd.get()); kind.has_value()) {
    return Fail(corelib::Errorf(
        "failed to open file {}: open {}: a file of the kernel's {} file system is not uploaded", path, path, *kind));
  }
  return fd;
}

Result<std::string> resolveSavePath(const std::string& savePath, const std::string& fileName,
                                    const Caller& caller) {
  bool dir = !savePath.empty() && savePath.back() == '/';
  if (!dir) {
    CallerRights as(caller);
    if (auto s = as.status(); !s.has_value()) return Fail(s.error());
    bool intoProc = false;
    corelib::Fd fd(openWalking(savePath, O_PATH | O_CLOEXEC, 0, &intoProc));
    if (intoProc) return Fail(downloadIntoProc(savePath));
    struct stat st{};
    dir = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!dir) return savePath;
  const std::string name = baseName(fileName);
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(corelib::Errorf("invalid file name {} from manager", corelib::Quote(fileName)));
  }
  return savePath.back() == '/' ? savePath + name : savePath + "/" + name;
}

Result<corelib::Fd> createDownloadTarget(const std::string& path, const Caller& caller) {
  int fd = -1, err = 0;
  bool intoProc = false;
  {
    CallerRights as(caller);
    if (auto s = as.status(); !s.has_value()) return Fail(s.error());
    fd = openWalking(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666, &intoProc);
    err = errno;
  }
  if (intoProc) return Fail(downloadIntoProc(path));
  if (fd < 0 && err == EEXIST) return Fail(corelib::Errorf("output file {} already exists", path));
  if (fd < 0) {
    Err cause = corelib::OsError("open", path, err);
    return Fail(Wrapped(fmt::format("failed to create output file {}: {}", path, cause), cause));
  }
  return corelib::Fd(fd);
}

Result<void> sendFileFrames(corelib::rpc::ClientWriter<mgr::File>& writer, int fd, const std::string& path,
                            const std::string& fileName, const std::string& md5, std::stop_token stop) {
  mgr::File meta;
  meta.mutable_metadata()->set_file_name(fileName);
  meta.mutable_metadata()->set_md5(md5);
  if (!writer.Write(meta)) return corelib::Ok();  // the manager's answer tells why
  std::vector<char> buf(fileChunkSize);
  mgr::File frame;
  for (;;) {
    if (stop.stop_requested()) return Fail(Err("upload cancelled"));
    // Fill a whole chunk, so every frame but the last carries fileChunkSize.
    size_t have = 0;
    while (have < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        Err cause = corelib::OsError("read", path, errno);
        return Fail(Wrapped(fmt::format("failed to read file {}: {}", path, cause), cause));
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (have == 0) return corelib::Ok();
    frame.set_chunk(buf.data(), have);
    if (!writer.Write(frame)) return corelib::Ok();
    if (have < buf.size()) return corelib::Ok();
  }
}

Result<std::string> receiveFileFrames(corelib::rpc::ClientReader<mgr::File>& reader, std::optional<mgr::File> first,
                                      const std::function<void()>& cancel, const std::string& savePath,
                                      const Caller& caller) {
  bool ended = !first.has_value();  // Finish was called already
  bool created = false;
  std::string target;
  corelib::Fd out;
  std::string expected;
  MdCtx md = NewMd5();
  if (!md) return Fail(Err("md5 unavailable"));

  // Ends the call if it still runs and removes a file this created.
  auto fail = [&](Err e) -> Result<std::string> {
    if (!ended) {
      cancel();
      reader.Finish();
      ended = true;
    }
    out.Close();
    if (created) {
      // With the caller's rights: the folder is the caller's to change.
      CallerRights as(caller);
      if (as.status().has_value()) ::unlink(target.c_str());
    }
    return Fail(std::move(e));
  };

  mgr::File frame;
  bool have = first.has_value();
  if (have) frame = std::move(*first);
  while (have) {
    if (frame.has_metadata()) {
      if (!target.empty()) return fail(Err("unexpected second metadata frame from manager"));
      expected = frame.metadata().md5();
      auto path = resolveSavePath(savePath, frame.metadata().file_name(), caller);
      if (!path.has_value()) return fail(path.error());
      auto fd = createDownloadTarget(*path, caller);
      if (!fd.has_value()) return fail(fd.error());
      target = *path;
      out = std::move(*fd);
      created = true;
    } else if (frame.data_case() == mgr::File::kChunk && !frame.chunk().empty()) {
      if (out.get() < 0) return fail(Err("received file content before metadata frame"));
      const std::string& c = frame.chunk();
      auto w = writeAll(out.get(), c.data(), c.size());
      if (!w.has_value()) return fail(Wrapped(fmt::format("failed to write file: {}", w.error()), w.error()));
      EVP_DigestUpdate(md.get(), c.data(), c.size());
    }
    have = reader.Read(&frame);
  }
  if (!ended) {
    corelib::rpc::Status st = reader.Finish();
    ended = true;
    if (corelib::rpc::IsUnparsableAnswer(st)) return fail(errUnreadableFileFrame);
    // A link lost half-way is an unreachable manager, as for an upload; its
    // own code would read past the daemon as a daemon that is not there.
    if (st.error_code() == corelib::rpc::StatusCode::UNAVAILABLE) {
      corelib::log::R.Warnf("error connecting to manager: {}", corelib::LogText(st.error_message()));
      return fail(client::utils::ErrNetworkUnreachable);
    }
    if (std::optional<Err> e = StatusToErr(st)) return fail(*e);
  }
  if (!created) return Fail(Err("manager returned no file data"));

  for (;;) {
    if (::fchown(out.get(), caller.uid, caller.gid) == 0) break;
    if (errno == EINTR) continue;
    corelib::log::R.Warnf("failed to chown downloaded file {} to {}:{}: {}", corelib::LogText(target), caller.uid,
                          caller.gid, corelib::ErrnoError(errno));
    break;
  }
  if (out.Close() != 0) {
    Err cause = corelib::ErrnoError(errno);
    return fail(Wrapped(fmt::format("failed to write file: {}", cause), cause));
  }
  const std::string got = HexDigest(md.get());
  if (!expected.empty() && !EqualFold(expected, got)) {
    // The content is kept: the caller may still want to look at it.
    return Fail(corelib::Errorf("md5 mismatch: expected {}, got {} (file saved to {})", expected, got, target));
  }
  return target;
}

// ---- Server operations ----

Result<ManagerCall> Server::prepareStreamClientCtx(std::stop_token parent) {
  // Without a stop of its own the transfer ends with the control call.
  auto call = prepareUnaryClientCtx(StopOrCallStop(std::move(parent)));
  if (call.has_value()) call->deadline.reset();
  return call;
}

Result<std::string> Server::UploadFile(std::stop_token stop, const std::string& path,
                                       const std::optional<Caller>& caller) {
  if (!caller.has_value()) return Fail(NoCallerIdentityError());
  return uploadFile(std::move(stop), path, &*caller);
}

Result<std::string> Server::UploadLogFile(std::stop_token stop, const std::string& path) {
  return uploadFile(std::move(stop), path, nullptr);
}

Result<std::string> Server::uploadFile(std::stop_token stop, const std::string& path, const Caller* caller) {
  auto r = uploadFileFrames(std::move(stop), path, caller);
  releaseMemory();
  return r;
}

Result<std::string> Server::uploadFileFrames(std::stop_token stop, const std::string& path, const Caller* caller) {
  if (path.empty()) return Fail(Err("file path is empty"));
  // The digest and the frames end on the same stop as the manager call.
  stop = StopOrCallStop(std::move(stop));
  // One open serves the digest and the content, so both are of one file.
  auto fd = openUploadFile(path, caller);
  if (!fd.has_value()) return Fail(fd.error());
  auto md5 = fileMd5(fd->get(), path, stop);
  if (!md5.has_value()) return Fail(md5.error());
  auto call = prepareStreamClientCtx(stop);
  if (!call.has_value()) return Fail(call.error());

  const std::string name = baseName(path);
  std::optional<Err> local;  // a failure on this side, not the manager's
  mgr::File_Id id;
  // The whole upload is one attempt: after a token refresh it starts over.
  auto r = invokeStream(
      *call,
      [&](std::shared_ptr<corelib::rpc::ClientContext> ctx, const std::optional<std::string>&) -> corelib::rpc::Status {
        local.reset();
        id.Clear();
        if (::lseek(fd->get(), 0, SEEK_SET) < 0) {
          Err cause = corelib::OsError("seek", path, errno);
          local = Wrapped(fmt::format("failed to read file {}: {}", path, cause), cause);
          return corelib::rpc::Status(corelib::rpc::StatusCode::ABORTED, local->Message());
        }
        auto writer = call->client->UploadFile(ctx.get(), &id);
        auto sent = sendFileFrames(*writer, fd->get(), path, name, *md5, stop);
        if (!sent.has_value()) {
          local = sent.error();
          ctx->TryCancel();
          writer->Finish();
          return corelib::rpc::Status(corelib::rpc::StatusCode::ABORTED, local->Message());
        }
        writer->WritesDone();
        return writer->Finish();
      });
  if (local.has_value()) return Fail(*local);
  if (!r.has_value()) return Fail(r.error());
  return id.id();
}

Result<std::string> Server::DownloadFile(std::stop_token stop, mgr::File_DownloadReq_Module module,
                                         const std::string& moduleID, const std::string& fileID,
                                         const std::string& savePath, bool compressed,
                                         const std::optional<Caller>& caller) {
  // The stream and its buffers have ended when what they held is given back.
  auto r = downloadFile(std::move(stop), module, moduleID, fileID, savePath, compressed, caller);
  releaseMemory();
  return r;
}

Result<std::string> Server::downloadFile(std::stop_token stop, mgr::File_DownloadReq_Module module,
                                         const std::string& moduleID, const std::string& fileID,
                                         const std::string& savePath, bool compressed,
                                         const std::optional<Caller>& caller) {
  if (!caller.has_value()) return Fail(NoCallerIdentityError());
  if (savePath.empty()) return Fail(Err("save path is empty"));
  stop = StopOrCallStop(std::move(stop));
  auto call = prepareStreamClientCtx(stop);
  if (!call.has_value()) return Fail(call.error());
  mgr::File_DownloadReq req;
  req.set_module(module);
  req.set_module_id(moduleID);
  req.set_file_id(fileID);
  req.set_compressed(compressed);
  req.set_access_token(call->accessToken.value_or(""));
  auto opened = openServerStream(*call, &ManagerStub::DownloadFile, req);
  if (!opened.has_value()) return Fail(opened.error());
  std::shared_ptr<ManagerStream<mgr::File>> stream = *opened;
  if (stream->unreadable) return Fail(errUnreadableFileFrame);
  auto cancel = [stream] { stream->Cancel(); };
  std::stop_callback onStop(stop, cancel);
  return receiveFileFrames(*stream->reader, std::move(stream->first), cancel, savePath, *caller);
}

}  // namespace client::daemon::server
