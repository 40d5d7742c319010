// kelmarc as an ordinary user runs it (nobody, under setpriv, in a folder of
// its own) against the real daemon and the development manager: a bug
// report with two attachments and a log window, then list, info and delete;
// uploads and downloads with paths relative to kelmarc's working directory.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace fs = std::filesystem;
namespace dm = tools::devmanager;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Bytes that no chunking or text handling leaves unchanged by accident.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

class KelmarcFeedback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::string addr;
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_,
                                                     "global:\n"
                                                     "  max_file_size: 1048576\n"
                                                     "  supported_file_extensions: [txt, png]\n"
                                                     "accounts:\n"
                                                     "  - username: alice\n"
                                                     "    password: alice-pw\n",
                                                     &addr));
    daemon_ = testlib::Spawn({KELM_DAEMON_BIN});
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());

    // Signing in is not what is tested here: straight through the socket.
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(addr));
    ::chmod(dir_.path().c_str(), 0755);
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
    m_.Stop();
  }

  // kelmarc as nobody, in its home folder.
  testlib::CommandResult Kelmarc(std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "env",     "-C",            home_,           KELMARC_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testlib::Exec(argv);
  }

  void WriteAsNobody(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ::chmod(path.c_str(), 0600);  // readable by nobody alone: the daemon must read as the caller
  }

  static uid_t Owner(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  dm::Manager m_;
  std::unique_ptr<testlib::Background> daemon_;
  testlib::TempDir dir_;
  std::string home_ = dir_ / "home";
};

TEST_F(KelmarcFeedback, BugReportWithTwoAttachmentsAndLogs) {
  const std::string notes = Noise(300 * 1024, 1), shot = Noise(70 * 1024, 2);
  WriteAsNobody(home_ + "/notes.txt", notes);
  ASSERT_EQ(::mkdir((home_ + "/pics").c_str(), 0755), 0);
  WriteAsNobody(home_ + "/pics/Shot.PNG", shot);
  const auto now = std::chrono::system_clock::now();

  auto r = Kelmarc({"feedback", "submit", "--type", "bug", "--content", "tunnel drops every hour", "--attach",
                    "notes.txt", "--attach", "pics/../pics/Shot.PNG", "--with-log", "--log-start",
                    testlib::Rfc3339(now - 10min), "--log-end", testlib::Rfc3339(now + 10min), "--log-expire-days",
                    "3"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "Collecting local logs...\n"
            "[1/3] uploading zezed_runtime.log\n"
            "[2/3] uploading notes.txt\n"
            "[3/3] uploading Shot.PNG\n"
            "Submitting...\n"
            "Done.\n");

  // The manager took every file whole (it checks each upload's MD5).
  const auto create = m_.Requests("CreateFeedback");
  ASSERT_EQ(create.size(), 1u);
  const auto& req = dynamic_cast<const dm::pb::Feedback::CreateReq&>(*create[0].message);
  EXPECT_EQ(req.content(), "tunnel drops every hour");
  ASSERT_EQ(req.files_size(), 2);
  EXPECT_EQ(m_.FileContent(req.files(0)), notes);
  EXPECT_EQ(m_.FileContent(req.files(1)), shot);
  ASSERT_GT(m_.UploadChunkSizes(req.files(0)).value().size(), 1u);
  ASSERT_EQ(req.log_info().files_size(), 1);
  const auto slice = m_.FileContent(req.log_info().files(0));
  ASSERT_TRUE(slice.has_value());
  EXPECT_NE(slice->find("Manager address set to"), std::string::npos) << *slice;

  // The record as kelmarc shows it.
  auto list = Kelmarc({"feedback", "list"});
  ASSERT_EQ(list.status, 0) << list.output;
  std::istringstream lines(list.output);
  std::string header, rule, row;
  std::getline(lines, header);
  std::getline(lines, rule);
  std::getline(lines, row);
  const std::string id = row.substr(0, row.find(' '));
  ASSERT_EQ(id.rfind("fb-", 0), 0u) << list.output;
  EXPECT_NE(row.find("  Bug Report  Pending Reply  tunnel drops every hour"), std::string::npos) << row;
  EXPECT_NE(list.output.find("\nTotal feedbacks: 1\n"), std::string::npos) << list.output;

  // The time is the column after the id (which may itself hold "20").
  const std::string createdAt = row.substr(row.find_first_not_of(' ', id.size()), 20);

  auto info = Kelmarc({"feedback", "info", "--id", id});
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(info.output.substr(0, info.output.find("Files:")),
            "ID:        " + id + "\nCreatedAt: " + createdAt +
                "\nType:      Bug Report\nStatus:    Pending Reply\nContent:   tunnel drops every hour\n");
  EXPECT_NE(info.output.find("notes.txt(" + req.files(0) + "), Shot.PNG(" + req.files(1) + ")"), std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("Log:       expired=false\n           Range: "), std::string::npos) << info.output;

  auto del = Kelmarc({"feedback", "delete", "--id", id});
  EXPECT_EQ(del.output, "Successfully deleted feedback: " + id + "\n");
  EXPECT_NE(Kelmarc({"feedback", "list"}).output.find("Total feedbacks: 0"), std::string::npos);
}

TEST_F(KelmarcFeedback, RefusedAttachmentsUploadNothing) {
  WriteAsNobody(home_ + "/a.txt", "a");
  WriteAsNobody(home_ + "/big.txt", std::string(1048577, 'b'));
  WriteAsNobody(home_ + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::link((home_ + "/a.txt").c_str(), (home_ + "/same.txt").c_str()), 0);
  struct Case {
    std::vector<std::string> attach;
    std::string text;
  } cases[] = {
      {{"big.txt"}, "attachment \"big.txt\" exceeds the maximum size of 1MB"},
      {{"run.sh"}, "attachment \"run.sh\" has an unsupported file type \"sh\"; supported types: txt, png"},
      {{"a.txt", "same.txt"}, "duplicate attachment: \"a.txt\" and \"same.txt\" refer to the same file"},
      {{"a.txt", "a.txt", "a.txt", "a.txt", "a.txt", "a.txt"}, "at most 5 files may be attached, got 6"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"feedback", "submit", "-t", "bug", "-c", "x"};
    for (const auto& a : c.attach) {
      args.push_back("--attach");
      args.push_back(a);
    }
    auto r = Kelmarc(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "failed to execute root command: " + c.text + "\n");
  }
  EXPECT_TRUE(m_.Requests("UploadFile").empty());
  EXPECT_TRUE(m_.Requests("CreateFeedback").empty());
}

TEST_F(KelmarcFeedback, FilesMoveAsTheUser) {
  WriteAsNobody(home_ + "/up.txt", "uploaded by nobody");
  auto up = Kelmarc({"file", "upload", "-f", "up.txt"});
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_EQ(up.output.rfind("Uploaded. File id: ", 0), 0u) << up.output;
  const std::string upId = up.output.substr(19, up.output.size() - 20);
  EXPECT_EQ(m_.FileContent(upId), "uploaded by nobody");

  const std::string content = Noise(200 * 1024, 3);
  const std::string id = m_.PutFile("report.bin", content);
  // Into the working directory, under the stored name.
  auto here = Kelmarc({"file", "download", "--file-id", id});
  EXPECT_EQ(here.status, 0) << here.output;
  EXPECT_EQ(here.output, "Downloaded to: " + home_ + "/report.bin\n");
  EXPECT_EQ(testlib::ReadFile(home_ + "/report.bin"), content);
  EXPECT_EQ(Owner(home_ + "/report.bin"), kNobody);

  // Into a named folder, relative to the working directory.
  ASSERT_EQ(::mkdir((home_ + "/dl").c_str(), 0755), 0);
  ASSERT_EQ(::chown((home_ + "/dl").c_str(), kNobody, kNobody), 0);
  auto there = Kelmarc({"file", "download", "--file-id", id, "--out", "dl"});
  EXPECT_EQ(there.status, 0) << there.output;
  EXPECT_EQ(there.output, "Downloaded to: " + home_ + "/dl/report.bin\n");
  EXPECT_EQ(testlib::ReadFile(home_ + "/dl/report.bin"), content);
  EXPECT_EQ(Owner(home_ + "/dl/report.bin"), kNobody);

  // A folder nobody may not write to stays empty.
  const std::string rootDir = dir_ / "rootdir";
  ASSERT_EQ(::mkdir(rootDir.c_str(), 0755), 0);
  auto refused = Kelmarc({"file", "download", "--file-id", id, "-o", rootDir});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("permission denied"), std::string::npos) << refused.output;
  EXPECT_TRUE(fs::is_empty(rootDir));
}

// Root's feedbacks at once, each with two attachments of 9 MB, through the
// real daemon to the development manager: every kelmarc finishes with its
// feedback made and both files whole, one alone, eight and sixteen together
// (they share the manager link). The times go to the output for the record.
class ConcurrentUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::string addr;
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_,
                                                     "global:\n"
                                                     "  max_file_size: 16777216\n"
                                                     "  supported_file_extensions: [bin]\n"
                                                     "accounts:\n"
                                                     "  - username: alice\n"
                                                     "    password: alice-pw\n",
                                                     &addr));
    daemon_ = testlib::Spawn({KELM_DAEMON_BIN});
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(addr));
    std::ofstream(dir_ / "a1.bin", std::ios::binary) << Noise(9'000'000, 11);
    std::ofstream(dir_ / "a2.bin", std::ios::binary) << Noise(9'000'000, 12);
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
    m_.Stop();
  }

  dm::Manager m_;
  std::unique_ptr<testlib::Background> daemon_;
  testlib::TempDir dir_;
};

TEST_F(ConcurrentUploads, EveryFeedbackFinishes) {
  const std::string a1 = dir_ / "a1.bin", a2 = dir_ / "a2.bin";
  const std::string want1 = testlib::ReadFile(a1), want2 = testlib::ReadFile(a2);
  size_t made = 0;
  for (const int n : {1, 8, 16}) {
    SCOPED_TRACE(n);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<testlib::CommandResult> results(n);
    {
      std::vector<std::jthread> runs;
      for (int i = 0; i < n; ++i) {
        runs.emplace_back([&, i] {
          results[i] = testlib::Exec({"timeout", "-s", "KILL", "240", KELMARC_BIN, "feedback", "submit", "--type",
                                      "bug", "--content", "run " + std::to_string(i), "--attach", a1, "--attach", a2});
        });
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(results[i].status, 0) << i << ": " << results[i].output;
      EXPECT_NE(results[i].output.find("Done.\n"), std::string::npos) << i << ": " << results[i].output;
    }
    std::printf("%d feedbacks of two 9 MB attachments at once: %lld ms\n", n, static_cast<long long>(ms.count()));
    const auto create = m_.Requests("CreateFeedback");
    ASSERT_EQ(create.size(), made + n);
    for (size_t i = made; i < create.size(); ++i) {
      const auto& req = dynamic_cast<const dm::pb::Feedback::CreateReq&>(*create[i].message);
      ASSERT_EQ(req.files_size(), 2);
      EXPECT_TRUE(m_.FileContent(req.files(0)) == want1);
      EXPECT_TRUE(m_.FileContent(req.files(1)) == want2);
    }
    made = create.size();
  }
}

}  // namespace
