// Feedback and file operations of Server against the development manager.
// Runs as root in the sandbox (the core installs its DNS bypass rule and
// keeps its configuration under /etc/kelm); the callers are nobody.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client/daemon/server/server.h"
#include "client/daemon/server/testing.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace client::daemon::server {

// Signs the session in without a flow: the tests are about what comes after.
namespace {

namespace fs = std::filesystem;
namespace dm = tools::devmanager;
using File = mgr::File;

// The identity the transfers run under in these tests. Server takes its rights to open or create a
// file and its uid and gid to own a download, so a file closed to everyone but root is refused
// even though the test process is root.
constexpr Caller kNobody{65534, 65534, 0};

constexpr char kState[] = R"(
accounts:
  - username: alice
    password: alice-pw
)";

// Gives lowercase hex, two digits a byte, the same form HexDigest in file.cc produces, so the
// result can be compared as text with the digest an upload sends and with the mismatch message of
// a download.
std::string Md5(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode is set. The explicit chmod makes the mode exact, since the umask would otherwise cut it.
// The file belongs to root, so 0600 closes it to kNobody.
void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A frame holds either metadata or a chunk. An empty md5 here turns off the digest check at the
// receiver, which compares when it was given something to compare with.
std::shared_ptr<File> Meta(const std::string& name, const std::string& md5) {
  auto f = std::make_shared<File>();
  f->mutable_metadata()->set_file_name(name);
  f->mutable_metadata()->set_md5(md5);
  return f;
}
std::shared_ptr<File> Chunk(const std::string& bytes) {
  auto f = std::make_shared<File>();
  f->set_chunk(bytes);
  return f;
}

class FeedbackAndFiles : public ::testing::Test {
 protected:
  // The order matters: the manager must listen before the server gets its address, and it must
  // know alice before it can issue her tokens.
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_TRUE(m_.LoadStateYAML(kState).has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    auto s = Server::Init("test");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
    auto set = srv_->SetManagerAddr(*addr);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    auto t = m_.SignIn("alice");
    ASSERT_TRUE(t.has_value());
    tokens_ = *t;
    // Both tokens come from the manager itself, so it accepts the first and can renew it through
    // the second once a test expires it.
    ServerTestAccess::setSession(*srv_, tokens_.access_token, tokens_.refresh_token, "alice");

    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir(home_.c_str(), 0755);
    ::chown(home_.c_str(), kNobody.uid, kNobody.gid);
    ::mkdir(rootDir_.c_str(), 0755);
  }
  // Also runs when an assertion in SetUp failed, so srv_ may still be null. The server goes first,
  // while the manager it talks to is still up.
  void TearDown() override {
    if (srv_) srv_->Destroy();
    srv_.reset();
    m_.Stop();
  }

  size_t Uploads() const { return m_.Requests("UploadFile").size(); }

  dm::Manager m_;
  std::unique_ptr<Server> srv_;
  dm::Tokens tokens_;
  testlib::TempDir dir_;
  // Built from dir_, so they must be declared after it. SetUp gives home_ to kNobody and leaves
  // rootDir_ with root at 0755: the caller can enter the second but create nothing in it.
  std::string home_ = dir_ / "home", rootDir_ = dir_ / "rootdir";
};

TEST_F(FeedbackAndFiles, UploadsKeepContentAcrossChunkEdges) {
  // With chunks of 65536 bytes these are the edges of the send loop: 0 sends metadata alone, 65536
  // sends one full chunk and then reads end of file, 65537 sends a full chunk and a frame of one
  // byte.
  for (size_t size : {size_t{0}, size_t{65536}, size_t{65537}}) {
    std::string content(size, '\0');
    // The bytes run 7, 38, 69 and so on. As 31 is odd, 256 positions in a row cover every byte
    // value, zeros and line ends included, so text handling or a lost byte would show.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    const std::string path = home_ + "/up-" + std::to_string(size) + ".bin";
    Write(path, content);
    // The manager refuses a digest that does not match what arrived.
    auto id = srv_->UploadFile({}, path, kNobody);
    ASSERT_TRUE(id.has_value()) << size << ": " << id.error().Message();
    EXPECT_EQ(m_.FileContent(*id), content) << size;
    const auto req = m_.Requests("UploadFile").back();
    // The message recorded for a streamed upload is its first frame, which has to be the metadata.
    // The name in it is the base name, without the caller's folders.
    const auto& first = dynamic_cast<const File&>(*req.message);
    EXPECT_EQ(first.metadata().file_name(), "up-" + std::to_string(size) + ".bin");
    EXPECT_EQ(first.metadata().md5(), Md5(content));
    EXPECT_EQ(req.authorization, tokens_.access_token);
  }
}

TEST_F(FeedbackAndFiles, UploadsOnlyWhatTheCallerMayRead) {
  const std::string secret = dir_ / "secret", link = dir_ / "link", fifo = dir_ / "fifo";
  Write(secret, "root only", 0600);
  ::symlink(secret.c_str(), link.c_str());
  ::mkfifo(fifo.c_str(), 0666);
  // The checks run in this order: identity, empty path, open with the caller's rights, then file
  // type. The fifo has no writer, so its open returns at once only because of O_NONBLOCK;
  // /dev/zero opens too but would never reach an end. Errors name the path as given, so the link's
  // case shows the link and not the secret.
  struct Case {
    std::string path;
    std::optional<Caller> caller;
    std::string want;
  } cases[] = {
      {"", kNobody, "file path is empty"},
      {secret, std::nullopt, "permission denied: the caller's identity is unknown"},
      {secret, kNobody, "failed to open file " + secret + ": open " + secret + ": permission denied"},
      {link, kNobody, "failed to open file " + link + ": open " + link + ": permission denied"},  // its target
      {fifo, kNobody, "failed to open file " + fifo + ": open " + fifo + ": not a regular file"},
      {"/dev/zero", kNobody, "failed to open file /dev/zero: open /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    auto id = srv_->UploadFile({}, c.path, c.caller);
    ASSERT_FALSE(id.has_value()) << c.path;
    EXPECT_EQ(id.error().Message(), c.want);
  }
  // 7 is PERMISSION_DENIED in gRPC, so a client can tell this refusal by its code as well as by
  // its text.
  EXPECT_EQ(corelib::StatusCode(srv_->UploadFile({}, secret, std::nullopt).error()), 7);
  EXPECT_EQ(Uploads(), 0u);  // nothing reached the manager

  // The daemon's own file (a log slice) is read with the daemon's rights.
  auto own = srv_->UploadLogFile({}, secret);
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(m_.FileContent(*own), "root only");
}

TEST_F(FeedbackAndFiles, TransfersAfterAnExpiredToken) {
  const std::string path = home_ + "/big";
  // 196619 bytes: three chunks of 65536 and a rest of 11. Every attempt has to rewind the shared
  // descriptor first; a retry that went on from where the refused one stopped would send a
  // shortened file under the digest of the whole.
  const std::string content(3 * 65536 + 11, 'z');
  Write(path, content);
  m_.ExpireAccessToken(tokens_.access_token);
  // The upload starts over with the refreshed token.
  auto id = srv_->UploadFile({}, path, kNobody);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(m_.FileContent(*id), content);
  const std::string refreshed = ServerTestAccess::accessToken(*srv_);
  EXPECT_NE(refreshed, tokens_.access_token);

  // A download request carries the token in its body as well; the retry
  // sends the new one there too.
  m_.ExpireAccessToken(refreshed);
  // The save path is not an existing folder and has no trailing slash, so it is taken as the file
  // itself and the manager's name for the content is not used.
  auto saved = srv_->DownloadFile({}, File::DownloadReq::MODULE_UNSPECIFIED, "", *id, home_ + "/copy", false, kNobody);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(testlib::ReadFile(*saved), content);
  const auto reqs = m_.Requests("DownloadFile");
  // The refused request and its retry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(dynamic_cast<const File::DownloadReq&>(*reqs[1].message).access_token(),
            ServerTestAccess::accessToken(*srv_));
  EXPECT_EQ(reqs[1].authorization, ServerTestAccess::accessToken(*srv_));
}

TEST_F(FeedbackAndFiles, DownloadIntoTheCallersFolder) {
  const std::string content(100000, 'd');
  // The stored name has a folder in it, but the download keeps just the last element, so the
  // manager cannot choose a place below the save path.
  const std::string id = m_.PutFile("sub/report.txt", content);
  auto saved = srv_->DownloadFile({}, File::DownloadReq::MODULE_UNSPECIFIED, "", id, home_, false, kNobody);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(*saved, home_ + "/report.txt");
  EXPECT_EQ(testlib::ReadFile(*saved), content);
  struct stat st{};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  // The file is created with the caller's rights and then handed over with fchown, so the caller
  // owns it although the daemon wrote it.
  EXPECT_EQ(st.st_uid, kNobody.uid);
  EXPECT_EQ(st.st_gid, kNobody.gid);
  const auto req = m_.Requests("DownloadFile").back();
  EXPECT_EQ(dynamic_cast<const File::DownloadReq&>(*req.message).access_token(), tokens_.access_token);

  // The first two cases fail once the metadata frame has named the file: one on O_EXCL, the other
  // because kNobody cannot write to the folder. The trailing slash marks rootDir_ as a folder
  // without a lookup. The last two are refused before a request is sent.
  struct Case {
    std::string savePath;
    std::optional<Caller> caller;
    std::string want;
  } cases[] = {
      {home_, kNobody, "output file " + home_ + "/report.txt already exists"},
      {rootDir_ + "/", kNobody,
       "failed to create output file " + rootDir_ + "/report.txt: open " + rootDir_ +
           "/report.txt: permission denied"},
      {"", kNobody, "save path is empty"},
      {home_ + "/other", std::nullopt, "permission denied: the caller's identity is unknown"},
  };
  for (const Case& c : cases) {
    auto r = srv_->DownloadFile({}, File::DownloadReq::MODULE_UNSPECIFIED, "", id, c.savePath, false, c.caller);
    ASSERT_FALSE(r.has_value()) << c.savePath;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The failed repeat must not remove the earlier download: the clean-up unlinks a target only if
  // that same call created it.
  EXPECT_EQ(testlib::ReadFile(*saved), content);
  EXPECT_FALSE(fs::exists(rootDir_ + "/report.txt"));
  EXPECT_FALSE(fs::exists(home_ + "/other"));
}

TEST_F(FeedbackAndFiles, DownloadWithScriptedFrames) {
  const std::string target = home_ + "/s.txt";
  // Each case plays frames in order and then ends the stream, with the status in end if there is
  // one. In "error midway" the digest would not match either, but the stream's status is looked at
  // first, so the manager's error is what the caller sees. A wrong digest alone leaves the file in
  // place.
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<google::protobuf::Message>> frames;
    std::optional<grpc::Status> end;
    std::string want;
    bool fileStays;
  } cases[] = {
      {"chunk before metadata", {Chunk("abc"), Meta("s.txt", Md5("abc"))}, {},
       "received file content before metadata frame", false},
      {"two metadata frames", {Meta("s.txt", Md5("abc")), Chunk("abc"), Meta("t.txt", "")}, {},
       "unexpected second metadata frame from manager", false},
      {"wrong digest", {Meta("s.txt", Md5("xyz")), Chunk("abc")}, {},
       "md5 mismatch: expected " + Md5("xyz") + ", got " + Md5("abc") + " (file saved to " + target + ")", true},
      {"error midway", {Meta("s.txt", Md5("abcdef")), Chunk("abc")},
       grpc::Status(grpc::StatusCode::DATA_LOSS, "storage failed"), "storage failed", false},
      {"only empty frames", {std::make_shared<File>(), Chunk("")}, {}, "manager returned no file data", false},
  };
  for (const Case& c : cases) {
    dm::Answer a;
    a.messages = c.frames;
    a.error = c.end;
    m_.Script("DownloadFile", a);
    auto r = srv_->DownloadFile({}, File::DownloadReq::MODULE_FEEDBACK, "fb-1", "f-1", home_ + "/", false, kNobody);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(fs::exists(target), c.fileStays) << c.name;
    // Needed after the wrong digest, whose file would make the next download to the same name fail
    // as already existing. Removing a file that is not there is no error.
    fs::remove(target);
  }
  // Shows too that the second metadata frame did not create its t.txt.
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(FeedbackAndFiles, StalledDownloadHoldsNoLockAndEndsWithTheCall) {
  dm::Answer a;
  a.messages = {Meta("slow.txt", ""), Chunk("part")};
  // Keeps the stream open after the two frames, so the reader waits for a third that does not
  // come.
  a.stall = true;
  m_.Script("DownloadFile", a);
  std::stop_source call;
  auto done = std::async(std::launch::async, [&] {
    return srv_->DownloadFile(call.get_token(), File::DownloadReq::MODULE_UNSPECIFIED, "", "x", home_, false,
                              kNobody);
  });
  // Waits up to 5 seconds, 500 times 10 ms. The file appears once the metadata frame is handled,
  // so from then on the call is known to be inside the transfer and not still connecting.
  for (int i = 0; i < 500 && !fs::exists(home_ + "/slow.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(home_ + "/slow.txt"));
  // Another request gets the lock while the transfer waits.
  auto info = std::async(std::launch::async, [&] { return srv_->Info().managerAddr; });
  ASSERT_EQ(info.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(info.get().empty());
  // The download must still be waiting here; had it ended already, the answer from Info would
  // prove nothing about the lock.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The stop cancels the stream, which ends the blocked read; the failed status then leads to the
  // removal of the partial file.
  call.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = done.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(home_ + "/slow.txt"));  // the partial file is gone
}

TEST_F(FeedbackAndFiles, FeedbackRecords) {
  const std::string path = home_ + "/x.png";
  Write(path, "png");
  auto attach = srv_->UploadFile({}, path, kNobody);
  ASSERT_TRUE(attach.has_value());
  Write(dir_ / "zezed_runtime.log", "log lines\n", 0600);
  auto logID = srv_->UploadLogFile({}, dir_ / "zezed_runtime.log");
  ASSERT_TRUE(logID.has_value());

  ASSERT_TRUE(srv_->SubmitFeedback({}, 2, "it broke", true, "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z", 7,
                                   {*logID}, {*attach})
                  .has_value());
  const auto create = m_.Requests("CreateFeedback").back();
  const auto& req = dynamic_cast<const mgr::Feedback_CreateReq&>(*create.message);
  // Creating and replying share one request type; an empty id marks a new record, and a reply
  // carries the id of the one it answers.
  EXPECT_EQ(req.feedback_id(), "");
  EXPECT_EQ(req.type(), 2);
  EXPECT_EQ(req.log_info().expire_days(), 7);
  EXPECT_EQ(req.log_info().start_time(), "2026-03-01T08:00:00Z");
  // The log goes into its own record with its times and expiry, apart from the attachments in
  // files.
  ASSERT_EQ(req.log_info().files_size(), 1);
  EXPECT_EQ(req.log_info().files(0), *logID);
  ASSERT_EQ(req.files_size(), 1);
  EXPECT_EQ(req.files(0), *attach);
  EXPECT_EQ(create.authorization, tokens_.access_token);

  auto list = srv_->ListFeedbacks({});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->feedbacks_size(), 1);
  const std::string id = list->feedbacks(0).id();
  EXPECT_EQ(list->feedbacks(0).content(), "it broke");

  // A reply without a log carries no log record, not an empty one.
  ASSERT_TRUE(srv_->ReplyToFeedback({}, id, "more", false, "a", "b", 3, {"ignored"}, {}).has_value());
  const auto& reply = dynamic_cast<const mgr::Feedback_CreateReq&>(*m_.Requests("ReplyFeedback").back().message);
  EXPECT_EQ(reply.feedback_id(), id);
  // A reply has no type of its own, so the field stays at its default of 0.
  EXPECT_EQ(reply.type(), 0);
  EXPECT_FALSE(reply.has_log_info());

  auto fb = srv_->GetFeedbackById({}, id);
  ASSERT_TRUE(fb.has_value());
  // The attachment and the log file together: the manager lists both under files, though the
  // request kept them apart.
  EXPECT_EQ(fb->files_size(), 2);
  ASSERT_EQ(fb->replies_size(), 1);
  EXPECT_EQ(fb->replies(0).content(), "more");

  ASSERT_TRUE(srv_->DeleteFeedback({}, id).has_value());
  auto gone = srv_->GetFeedbackById({}, id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(corelib::StatusCode(gone.error()), static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

// Uses no fixture, so no manager is started and no address is set.
TEST(FeedbackAndFilesOffline, EveryCallNeedsTheManager) {
  ASSERT_EQ(::getuid(), 0u) << "needs root";
  auto s = Server::Init("test");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Server& srv = **s;
  testlib::TempDir dir;
  // The upload opens and digests its file before it asks for the manager, so a real, readable file
  // is needed to get as far as the error expected here.
  Write(dir / "f", "x");
  const std::string want = "manager is not connected";
  EXPECT_EQ(srv.SubmitFeedback({}, 1, "c", false, "", "", 0, {}, {}).error().Message(), want);
  EXPECT_EQ(srv.ReplyToFeedback({}, "id", "c", false, "", "", 0, {}, {}).error().Message(), want);
  EXPECT_EQ(srv.ListFeedbacks({}).error().Message(), want);
  EXPECT_EQ(srv.GetFeedbackById({}, "id").error().Message(), want);
  EXPECT_EQ(srv.DeleteFeedback({}, "id").error().Message(), want);
  EXPECT_EQ(srv.UploadFile({}, dir / "f", Caller{0, 0, 0}).error().Message(), want);
  EXPECT_EQ(srv.DownloadFile({}, File::DownloadReq::MODULE_FEEDBACK, "m", "f", dir / "out", false, Caller{0, 0, 0})
                .error()
                .Message(),
            want);
  // The connection is checked before the target is created, so a refused download leaves no empty
  // file behind.
  EXPECT_FALSE(fs::exists(dir / "out"));
  srv.Destroy();
}

}  // namespace
}  // namespace client::daemon::server
