// The file steps of uploads and downloads. Runs as root in the sandbox: the
// daemon's side is root, the callers are unprivileged ids.
#include "client/daemon/server/file.h"
#include "client/utils/errors.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/lib/testlib.h"

namespace client::daemon::server {
namespace {

namespace fs = std::filesystem;
namespace mgr = ::manager::v25::client;

constexpr Caller kNobody{65534, 65534, 0};

void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A folder every user may enter: root's files and folders, and one folder
// that belongs to the caller.
class FileSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ::chmod(dir_.path().c_str(), 0755);
    Write(secret_, "root only", 0600);
    Write(public_, "for all", 0644);
    ::symlink(secret_.c_str(), link_.c_str());
    ::mkfifo(fifo_.c_str(), 0666);
    ::mkdir(rootDir_.c_str(), 0755);
    ::mkdir(privateDir_.c_str(), 0700);
    ::mkdir(home_.c_str(), 0755);
    ::chown(home_.c_str(), kNobody.uid, kNobody.gid);
  }

  testlib::TempDir dir_;
  std::string secret_ = dir_ / "secret", public_ = dir_ / "public", link_ = dir_ / "link";
  std::string fifo_ = dir_ / "fifo", rootDir_ = dir_ / "rootdir", privateDir_ = dir_ / "private";
  std::string home_ = dir_ / "home";
};

TEST(BaseName, LastElement) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/home/u/report.txt", "report.txt"}, {"a/b.txt", "b.txt"}, {"b.txt", "b.txt"},
               {"dir/", "dir"},    {"/", "/"},   {"//", "/"},  {"", "."}, {"..", ".."}, {"a/..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

TEST_F(FileSteps, UploadOpensOnlyRegularFilesTheCallerMayRead) {
  struct Case {
    std::string path;
    bool asCaller;
    std::string want;  // empty: opens
  } cases[] = {
      {public_, true, ""},
      {secret_, false, ""},  // the daemon's own rights
      {secret_, true, "permission denied"},
      {link_, true, "permission denied"},  // the link's target decides
      {link_, false, ""},
      {fifo_, true, "not a regular file"},
      {"/dev/zero", true, "not a regular file"},
      {rootDir_, true, "not a regular file"},
      {dir_ / "missing", true, "no such file or directory"},
  };
  for (const Case& c : cases) {
    auto fd = openUploadFile(c.path, c.asCaller ? &kNobody : nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(fd.has_value()) << c.path << ": " << fd.error().Message();
      continue;
    }
    ASSERT_FALSE(fd.has_value()) << c.path;
    EXPECT_EQ(fd.error().Message(), "failed to open file " + c.path + ": open " + c.path + ": " + c.want);
  }
  // The daemon's thread has its own rights back.
  EXPECT_TRUE(openUploadFile(secret_, nullptr).has_value());
}

// Kernel interface files are refused whatever rights read them: any thread
// of the daemon reads its own /proc/self, its own /proc/self/fd links
// lead past folders the caller could not enter.
TEST_F(FileSteps, UploadRefusesKernelFilesAndMagicLinks) {
  Write(privateDir_ + "/inside", "behind a folder of root's", 0644);
  const int dirFd = ::open(privateDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  const std::string throughFd = "/proc/self/fd/" + std::to_string(dirFd) + "/inside";
  const std::string proc = "a file of the kernel's proc file system is not uploaded";
  struct Case {
    std::string path;
    bool asCaller;
    std::string want;
  } cases[] = {
      {"/proc/self/maps", true, proc},
      {"/proc/thread-self/status", true, proc},
      {"/proc/self/fdinfo/0", false, proc},  // with the daemon's own rights too
      {"/sys/kernel/uevent_seqnum", true, "a file of the kernel's sysfs file system is not uploaded"},
      {throughFd, true, proc},
      {"/proc/self/root" + public_, true, proc},
      {"/dev/fd/" + std::to_string(dirFd) + "/inside", true, proc},
      {"/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dirFd), true, proc},
      {"/proc/" + std::to_string(::getpid()) + "/fd/999999", true, proc},  // absent: the same answer
      {"/proc/thread-self/fd/999999", true, proc},
      {"/proc/no-such-entry", true, proc},
      {"/proc/self/root" + public_, false, proc},  // with the daemon's own rights too
  };
  for (const Case& c : cases) {
    auto fd = openUploadFile(c.path, c.asCaller ? &kNobody : nullptr);
    ASSERT_FALSE(fd.has_value()) << c.path;
    EXPECT_EQ(fd.error().Message(), "failed to open file " + c.path + ": open " + c.path + ": " + c.want);
  }
  // The same files by their own paths: the caller's rights decide.
  EXPECT_FALSE(openUploadFile(privateDir_ + "/inside", &kNobody).has_value());
  EXPECT_TRUE(openUploadFile(public_, &kNobody).has_value());
  ::close(dirFd);
}

// Runs fn in a child process whose openat2 fails with `err`: EPERM as under
// a seccomp profile that does not know the call, ENOSYS as on a kernel
// before 5.6. The result is fn's text, or why the child could not run it.
std::string WithoutOpenat2(int err, const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    std::string text;
    open_how how{};
    how.flags = O_RDONLY;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      text = std::string("seccomp: ") + std::strerror(errno);
    } else if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof(how)) >= 0 || errno != err) {
      text = "openat2 is not refused";
    } else {
      text = fn();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child ended with status " + std::to_string(status) + ")";
  return text;
}

// Ordinary links are followed with the caller's rights, magic links never;
// the same with openat2 and in the walk that stands in where openat2 is
// refused (EPERM) or missing (ENOSYS).
TEST_F(FileSteps, UploadFollowsOrdinaryLinksNotMagicOnes) {
  Write(privateDir_ + "/inside", "behind a folder of root's", 0644);
  Write(home_ + "/mine.txt", "the caller's");
  const std::string toPublic = dir_ / "to-public", relative = dir_ / "relative", toHome = dir_ / "to-home",
                    chain = dir_ / "chain", loop = dir_ / "loop", dangling = dir_ / "dangling";
  ::symlink(public_.c_str(), toPublic.c_str());
  ::symlink("public", relative.c_str());
  ::symlink(home_.c_str(), toHome.c_str());
  ::symlink("to-home/../relative", chain.c_str());
  ::symlink("loop", loop.c_str());
  ::symlink("missing", dangling.c_str());
  const int dirFd = ::open(privateDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fileFd = ::open(public_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  ASSERT_GE(fileFd, 0);
  const std::string loopText = "too many levels of symbolic links";
  const std::string proc = "a file of the kernel's proc file system is not uploaded";
  struct Case {
    std::string path;
    bool asCaller;
    std::string want;  // empty: opens
  } cases[] = {
      {toPublic, true, ""},
      {relative, true, ""},
      {toHome + "/mine.txt", true, ""},
      {chain, true, ""},
      {link_, true, "permission denied"},
      {link_, false, ""},
      {toHome + "/", true, "not a regular file"},
      {dangling, true, "no such file or directory"},
      {loop, true, loopText},
      {privateDir_ + "/inside", true, "permission denied"},
      {"/proc/self/fd/" + std::to_string(dirFd) + "/inside", true, proc},
      {"/proc/self/fd/" + std::to_string(fileFd), true, proc},
      {"/proc/self/fd/" + std::to_string(fileFd), false, proc},
      {"/proc/self/root" + public_, true, proc},
      {"/proc/self/cwd", true, proc},
  };
  auto check = [&] {
    std::string bad;
    for (const Case& c : cases) {
      auto fd = openUploadFile(c.path, c.asCaller ? &kNobody : nullptr);
      const std::string got = fd.has_value() ? "" : fd.error().Message();
      const std::string want =
          c.want.empty() ? "" : "failed to open file " + c.path + ": open " + c.path + ": " + c.want;
      if (got != want) bad += c.path + ": got \"" + got + "\", want \"" + want + "\"\n";
    }
    return bad;
  };
  EXPECT_EQ(check(), "");
  EXPECT_EQ(WithoutOpenat2(EPERM, check), "");
  EXPECT_EQ(WithoutOpenat2(ENOSYS, check), "");
  ::close(dirFd);
  ::close(fileFd);
}

// Undoes a mount of the test on every way out.
struct Unmount {
  std::string path;
  ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
};

// The walk that stands in for openat2 keeps the kernel's rules for links:
// none is followed on a nosymfollow mount, and with fs.protected_symlinks on
// a link as the last element in a sticky, world-writable folder is followed
// only by its owner or the folder's.
TEST_F(FileSteps, UploadWalkKeepsTheKernelsLinkRules) {
  const std::string noSym = dir_ / "nosym";
  ASSERT_EQ(::mkdir(noSym.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", noSym.c_str(), "tmpfs", MS_NOSYMFOLLOW, "mode=0755"), 0) << std::strerror(errno);
  Unmount noSymMount{noSym};
  Write(noSym + "/file", "on a nosymfollow mount");
  ::symlink("file", (noSym + "/ln").c_str());
  ::symlink(".", (noSym + "/here").c_str());
  ::symlink(public_.c_str(), (noSym + "/out").c_str());
  ::symlink(noSym.c_str(), (dir_ / "into-nosym").c_str());  // the link itself is elsewhere

  constexpr uid_t kOther = 65533;
  const std::string sticky = dir_ / "sticky", shared = dir_ / "shared";
  ::mkdir(sticky.c_str(), 0755);
  ::chmod(sticky.c_str(), 01777);
  ::mkdir(shared.c_str(), 0755);
  ::chmod(shared.c_str(), 0777);  // world-writable, not sticky
  auto linkAs = [](const std::string& target, const std::string& at, uid_t owner) {
    ::symlink(target.c_str(), at.c_str());
    ::lchown(at.c_str(), owner, owner);
  };
  linkAs(public_, sticky + "/others", kOther);
  linkAs(public_, sticky + "/nobodys", kNobody.uid);
  linkAs(public_, sticky + "/roots", 0);
  linkAs(dir_.path(), sticky + "/dir", kOther);
  linkAs(public_, shared + "/others", kOther);

  const std::string loop = "too many levels of symbolic links", denied = "permission denied";
  struct Case {
    std::string path;
    bool asCaller;
    std::string want;  // empty: opens
  };
  const std::vector<Case> noSymCases = {
      {noSym + "/file", true, ""},
      {noSym + "/ln", true, loop},
      {noSym + "/ln", false, loop},
      {noSym + "/out", true, loop},
      {noSym + "/here/file", true, loop},
      {dir_ / "into-nosym/file", true, ""},
  };
  const std::vector<Case> protectedCases = {
      {sticky + "/others", true, denied},
      {sticky + "/others", false, denied},  // root is no exception
      {sticky + "/nobodys", true, ""},
      {sticky + "/nobodys", false, denied},
      {sticky + "/roots", true, ""},  // the folder's owner
      {sticky + "/dir/public", true, ""},  // not the last element
      {shared + "/others", true, ""},
  };
  auto check = [](const std::vector<Case>& cases, bool allOpen) {
    std::string bad;
    for (const Case& c : cases) {
      auto fd = openUploadFile(c.path, c.asCaller ? &kNobody : nullptr);
      const std::string got = fd.has_value() ? "" : fd.error().Message();
      const std::string want = c.want.empty() || allOpen
                                   ? ""
                                   : "failed to open file " + c.path + ": open " + c.path + ": " + c.want;
      if (got != want) bad += c.path + ": got \"" + got + "\", want \"" + want + "\"\n";
    }
    return bad;
  };
  // openat2 is the kernel's own walk: the reference for the mount's rule.
  EXPECT_EQ(check(noSymCases, false), "");
  EXPECT_EQ(WithoutOpenat2(EPERM, [&] { return check(noSymCases, false); }), "");
  EXPECT_EQ(WithoutOpenat2(ENOSYS, [&] { return check(noSymCases, false); }), "");

  // The setting is the machine's: it is masked in this test's own mount
  // namespace, and the kernel is the reference only where it is on.
  if (testlib::ReadFile("/proc/sys/fs/protected_symlinks") == "1\n") {
    EXPECT_EQ(check(protectedCases, false), "");
  }
  const std::string setting = "/proc/sys/fs/protected_symlinks";
  for (const char* value : {"1\n", "0\n"}) {
    const std::string file = dir_ / "protected_symlinks";
    Write(file, value);
    ASSERT_EQ(::mount(file.c_str(), setting.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    Unmount masked{setting};
    ASSERT_EQ(testlib::ReadFile(setting), value);
    const bool on = value[0] == '1';
    EXPECT_EQ(WithoutOpenat2(EPERM, [&] { return check(protectedCases, !on); }), "") << value;
    EXPECT_EQ(WithoutOpenat2(ENOSYS, [&] { return check(protectedCases, !on); }), "") << value;
  }
}

TEST_F(FileSteps, Md5OfTheWholeFileFromTheStart) {
  struct {
    std::string content, md5;
  } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
               {"abc", "900150983cd24fb0d6963f7d28e17f72"},
               {std::string(200000, 'a'), "561b1994f6baacd6e5eaf4baaa12849f"}};
  for (const auto& c : cases) {
    Write(public_, c.content);
    auto fd = openUploadFile(public_, nullptr);
    ASSERT_TRUE(fd.has_value());
    ::lseek(fd->get(), 7, SEEK_SET);
    auto md5 = fileMd5(fd->get(), public_, {});
    ASSERT_TRUE(md5.has_value());
    EXPECT_EQ(*md5, c.md5);
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
  }
  // A cancelled call ends the digest, however long the file: a sparse
  // file of 1 TiB costs nothing to make and hours to read.
  const std::string huge = dir_ / "huge";
  Write(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
  auto fd = openUploadFile(huge, nullptr);
  ASSERT_TRUE(fd.has_value());
  std::stop_source stop;
  stop.request_stop();
  auto md5 = fileMd5(fd->get(), huge, stop.get_token());
  ASSERT_FALSE(md5.has_value());
  EXPECT_EQ(md5.error().Message(), "upload cancelled");
}

TEST_F(FileSteps, SavePathAndDownloadTarget) {
  struct Case {
    std::string savePath, fileName, want;  // want: the path, or the start of the error
    bool ok;
  } cases[] = {
      {home_ + "/", "a/b.txt", home_ + "/b.txt", true},
      {home_, "b.txt", home_ + "/b.txt", true},
      {home_ + "/out", "b.txt", home_ + "/out", true},  // not there: the path itself
      {home_ + "/", "..", "invalid file name \"..\" from manager", false},
      {home_, ".", "invalid file name \".\" from manager", false},
      {home_, "", "invalid file name \"\" from manager", false},
      {home_, "/", "invalid file name \"/\" from manager", false},
      {home_, std::string("x\0y", 3), "invalid file name \"x\\x00y\" from manager", false},
      {home_ + "/out", "..", home_ + "/out", true},  // the name is not used
      // Inside a folder the caller may not enter nothing can be seen.
      {privateDir_ + "/sub", "b.txt", privateDir_ + "/sub", true},
  };
  for (const Case& c : cases) {
    auto p = resolveSavePath(c.savePath, c.fileName, kNobody);
    ASSERT_EQ(p.has_value(), c.ok) << c.savePath << " " << c.fileName;
    if (c.ok) {
      EXPECT_EQ(*p, c.want);
    } else {
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }

  // Created only where the caller may, never over an existing file or link.
  auto made = createDownloadTarget(home_ + "/new", kNobody);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  struct stat st{};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody.uid);

  auto inRoot = createDownloadTarget(rootDir_ + "/new", kNobody);
  ASSERT_FALSE(inRoot.has_value());
  EXPECT_EQ(inRoot.error().Message(), "failed to create output file " + rootDir_ + "/new: open " + rootDir_ +
                                          "/new: permission denied");
  EXPECT_FALSE(fs::exists(rootDir_ + "/new"));

  Write(home_ + "/old", "keep");
  ::symlink(secret_.c_str(), (home_ + "/ln").c_str());
  for (const std::string& p : {home_ + "/old", home_ + "/ln"}) {
    auto again = createDownloadTarget(p, kNobody);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), "output file " + p + " already exists");
  }
  EXPECT_EQ(testlib::ReadFile(home_ + "/old"), "keep");
  EXPECT_EQ(testlib::ReadFile(secret_), "root only");
}

// A download's target is looked up as an upload's file: ordinary links are
// followed, /proc magic links never, since they lead through the daemon's
// own descriptors and folders past ones the caller could not search. With
// openat2 and in the walk that stands in for it.
TEST_F(FileSteps, DownloadTargetFollowsNoMagicLinks) {
  // The caller's own folder, behind one of root's that the caller cannot
  // search; the daemon holds it open.
  const std::string behind = privateDir_ + "/nobodys";
  ASSERT_EQ(::mkdir(behind.c_str(), 0755), 0);
  ::chown(behind.c_str(), kNobody.uid, kNobody.gid);
  const int behindFd = ::open(behind.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(behindFd, 0);
  const std::string viaFd = "/proc/self/fd/" + std::to_string(behindFd);
  const std::string toHome = dir_ / "to-home";
  ::symlink(home_.c_str(), toHome.c_str());
  ::symlink(secret_.c_str(), (home_ + "/ln").c_str());
  auto intoProc = [](const std::string& path) {
    return "error: failed to create output file " + path + ": open " + path +
           ": a file of the kernel's proc file system is not created";
  };

  auto check = [&] {
    std::string bad;
    struct {
      std::string savePath, want;
    } saves[] = {
        {viaFd, intoProc(viaFd)},
        {"/proc/self/root" + home_, intoProc("/proc/self/root" + home_)},
        {"/proc/self/fd/999999", intoProc("/proc/self/fd/999999")},  // absent: the same answer
        {toHome, toHome + "/b.txt"},
        {home_, home_ + "/b.txt"},
    };
    for (const auto& c : saves) {
      auto p = resolveSavePath(c.savePath, "b.txt", kNobody);
      const std::string got = p.has_value() ? *p : "error: " + p.error().Message();
      if (got != c.want) bad += "save path " + c.savePath + ": got " + got + ", want " + c.want + "\n";
    }
    struct {
      std::string path, want;  // want: the error's cause, empty: created
    } targets[] = {
        {viaFd + "/new", "proc"},
        {"/proc/self/root" + home_ + "/new", "proc"},
        {"/proc/self/cwd/new", "proc"},
        {"/proc/self/fd/999999/new", "proc"},
        {"/dev/fd/new", "proc"},
        {toHome + "/new", ""},
        {rootDir_ + "/new", "permission denied"},
    };
    for (const auto& c : targets) {
      auto fd = createDownloadTarget(c.path, kNobody);
      const std::string want = c.want.empty()    ? ""
                               : c.want == "proc" ? intoProc(c.path).substr(7)
                                                  : "failed to create output file " + c.path + ": open " + c.path +
                                                        ": " + c.want;
      const std::string got = fd.has_value() ? "" : fd.error().Message();
      if (got != want) bad += "target " + c.path + ": got \"" + got + "\", want \"" + want + "\"\n";
      struct stat st{};
      if (fd.has_value() && (::fstat(fd->get(), &st) != 0 || st.st_uid != kNobody.uid)) {
        bad += "target " + c.path + ": not the caller's\n";
      }
    }
    auto ln = createDownloadTarget(home_ + "/ln", kNobody);
    if (ln.has_value() || ln.error().Message() != "output file " + home_ + "/ln already exists") {
      bad += "a link as the target is not refused\n";
    }
    for (const std::string& made : {behind + "/new", home_ + "/new"}) {
      if (::unlink(made.c_str()) == 0 && made != home_ + "/new") bad += made + " was created\n";
    }
    return bad;
  };
  EXPECT_EQ(check(), "");
  EXPECT_EQ(WithoutOpenat2(EPERM, check), "");
  EXPECT_EQ(WithoutOpenat2(ENOSYS, check), "");
  ::close(behindFd);
}

// ---- Frames, through the typed reader and writer over stand-in calls ----

// A call that keeps the frames written to it, refusing them after `accept`.
class RecordingCall : public corelib::rpc::ClientCall {
 public:
  bool Write(std::string_view message) override {
    if (accept-- <= 0) return false;
    EXPECT_TRUE(frames.emplace_back().ParseFromArray(message.data(), static_cast<int>(message.size())));
    return true;
  }
  bool WritesDone() override { return true; }
  bool Read(std::string*) override { return false; }
  corelib::rpc::Status Finish() override { return corelib::rpc::Status::OK; }
  std::vector<mgr::File> frames;
  int accept = 1 << 30;
};

struct RecordingWriter {
  RecordingCall* call = new RecordingCall;
  corelib::rpc::ClientWriter<mgr::File> writer{std::unique_ptr<corelib::rpc::ClientCall>(call),
                                               [](const std::string&) { return true; }};
};

TEST_F(FileSteps, UploadFramesMetadataThenFullChunks) {
  for (size_t size : {size_t{0}, fileChunkSize, fileChunkSize + 1, 3 * fileChunkSize - 5}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    Write(public_, content);
    auto fd = openUploadFile(public_, nullptr);
    ASSERT_TRUE(fd.has_value());
    RecordingWriter rw;
    ASSERT_TRUE(sendFileFrames(rw.writer, fd->get(), public_, "public", "d1g", {}).has_value());
    const RecordingCall& w = *rw.call;
    ASSERT_FALSE(w.frames.empty());
    EXPECT_EQ(w.frames[0].metadata().file_name(), "public");
    EXPECT_EQ(w.frames[0].metadata().md5(), "d1g");
    std::string got;
    for (size_t i = 1; i < w.frames.size(); ++i) {
      ASSERT_EQ(w.frames[i].data_case(), mgr::File::kChunk);
      EXPECT_EQ(w.frames[i].chunk().size(), std::min(fileChunkSize, size - got.size())) << size;
      got += w.frames[i].chunk();
    }
    EXPECT_EQ(w.frames.size(), 1 + (size + fileChunkSize - 1) / fileChunkSize) << size;
    EXPECT_EQ(got, content);
  }
  // A stream the manager closed ends the sending quietly; a cancelled call stops it.
  Write(public_, std::string(3 * fileChunkSize, 'x'));
  auto fd = openUploadFile(public_, nullptr);
  RecordingWriter closed;
  closed.call->accept = 2;
  EXPECT_TRUE(sendFileFrames(closed.writer, fd->get(), public_, "p", "", {}).has_value());
  EXPECT_EQ(closed.call->frames.size(), 2u);
  std::stop_source stop;
  stop.request_stop();
  RecordingWriter cancelled;
  EXPECT_FALSE(sendFileFrames(cancelled.writer, fd->get(), public_, "p", "", stop.get_token()).has_value());
}

// A call that hands out its frames, then ends with `end`.
class ScriptedCall : public corelib::rpc::ClientCall {
 public:
  bool Write(std::string_view) override { return false; }
  bool WritesDone() override { return true; }
  bool Read(std::string* msg) override {
    if (frames.empty()) return false;
    EXPECT_TRUE(frames.front().SerializeToString(msg));
    frames.pop_front();
    return true;
  }
  corelib::rpc::Status Finish() override {
    ++finished;
    return end;
  }
  std::deque<mgr::File> frames;
  corelib::rpc::Status end = corelib::rpc::Status::OK;
  int finished = 0;
};

struct ScriptedReader {
  ScriptedCall* call = new ScriptedCall;
  corelib::rpc::ClientReader<mgr::File> reader{std::unique_ptr<corelib::rpc::ClientCall>(call)};
};

mgr::File Meta(const std::string& name, const std::string& md5) {
  mgr::File f;
  f.mutable_metadata()->set_file_name(name);
  f.mutable_metadata()->set_md5(md5);
  return f;
}
mgr::File Chunk(const std::string& bytes) {
  mgr::File f;
  f.set_chunk(bytes);
  return f;
}

TEST_F(FileSteps, DownloadFrames) {
  const std::string md5abc = "900150983cd24fb0d6963f7d28e17f72";
  const std::string target = home_ + "/b.txt";
  struct Case {
    const char* name;
    std::vector<mgr::File> frames;
    corelib::rpc::Status end;
    std::string want;  // empty: success
    bool fileStays;
  } cases[] = {
      {"whole",
       {Meta("a/b.txt", "900150983CD24FB0D6963F7D28E17F72"), Chunk("a"), mgr::File(), Chunk(""), Chunk("bc")},
       corelib::rpc::Status::OK,
       "",
       true},
      {"no digest", {Meta("b.txt", ""), Chunk("xyz")}, corelib::rpc::Status::OK, "", true},
      {"content first",
       {Chunk("abc"), Meta("b.txt", md5abc)},
       corelib::rpc::Status::OK,
       "received file content before metadata frame",
       false},
      {"two metadata",
       {Meta("b.txt", md5abc), Chunk("abc"), Meta("c.txt", md5abc)},
       corelib::rpc::Status::OK,
       "unexpected second metadata frame from manager",
       false},
      {"wrong digest",
       {Meta("b.txt", "00000000000000000000000000000000"), Chunk("abc")},
       corelib::rpc::Status::OK,
       "md5 mismatch: expected 00000000000000000000000000000000, got " + md5abc + " (file saved to " + target + ")",
       true},
      {"link lost midway",
       {Meta("b.txt", md5abc), Chunk("ab")},
       corelib::rpc::Status(corelib::rpc::StatusCode::UNAVAILABLE, "gone"),
       "network unreachable",
       false},
      {"error midway",
       {Meta("b.txt", md5abc), Chunk("ab")},
       corelib::rpc::Status(corelib::rpc::StatusCode::INTERNAL, "broke"),
       "broke",
       false},
      {"no data", {}, corelib::rpc::Status::OK, "manager returned no file data", false},
  };
  for (const Case& c : cases) {
    ScriptedReader r;
    r.call->frames.assign(c.frames.begin(), c.frames.end());
    r.call->end = c.end;
    std::optional<mgr::File> first;
    if (r.reader.Read(&first.emplace()) == false) {
      first.reset();
      r.reader.Finish();
    }
    int cancels = 0;
    auto got = receiveFileFrames(
        r.reader, first, [&] { ++cancels; }, home_ + "/", kNobody);
    EXPECT_EQ(r.call->finished, 1) << c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, target);
      struct stat st{};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody.uid);
      EXPECT_EQ(st.st_gid, kNobody.gid);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
    EXPECT_EQ(fs::exists(target), c.fileStays) << c.name;
    // A stream left early is cancelled; one that ended is not.
    const bool early = c.want == "received file content before metadata frame" ||
                       c.want == "unexpected second metadata frame from manager";
    EXPECT_EQ(cancels, early ? 1 : 0) << c.name;
    // A lost link reads as an unreachable manager: UNAVAILABLE past the
    // daemon would read as a daemon that is not running.
    if (c.end.error_code() == corelib::rpc::StatusCode::UNAVAILABLE) {
      EXPECT_TRUE(corelib::Is(got.error(), client::utils::ErrNetworkUnreachable)) << c.name;
    }
    fs::remove(target);
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace
}  // namespace client::daemon::server
