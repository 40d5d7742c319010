// The feedback and file conversions: records with and without log
// information, absent entries, and the file limits.

#include "client/daemon/api/convert_feedback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

namespace client::daemon::api {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;

// Builds one record with every optional part and compares the whole result, so a field that is
// lost or added by the conversion fails the test. The two replies differ on purpose: one has files
// and logs, the other only a text.
TEST(ConvertFeedback, RecordWithRepliesFilesAndLogs) {
  mgr::Feedback in;
  in.set_id("fb-1");
  in.set_created_at("2026-03-01T08:00:00Z");
  in.set_type(2);
  in.set_content("it broke");
  in.set_replied(true);
  auto* f = in.add_files();
  f->set_id("file-1");
  f->set_name("x.png");
  // The flag is set here but has no counterpart in the expected file reference.
  f->set_exists(true);
  in.add_files();  // an entry the manager left empty
  in.mutable_log_info()->set_start_time("2026-03-01T07:00:00Z");
  in.mutable_log_info()->set_end_time("2026-03-01T08:00:00Z");
  in.mutable_log_info()->set_expired(true);
  auto* withLog = in.add_replies();
  withLog->set_created_at("2026-03-02T08:00:00Z");
  withLog->set_content("send logs please");
  withLog->set_from_admin(true);
  withLog->mutable_log_info()->set_start_time("s");
  withLog->mutable_log_info()->set_end_time("e");
  auto* rf = withLog->add_files();
  rf->set_id("file-2");
  rf->set_name("y.txt");
  auto* plain = in.add_replies();
  plain->set_content("thanks");

  cli::Feedback want;
  want.set_id("fb-1");
  want.set_created_at("2026-03-01T08:00:00Z");
  want.set_type(2);
  want.set_content("it broke");
  want.set_replied(true);
  auto* wf = want.add_files();
  wf->set_id("file-1");
  wf->set_name("x.png");
  // The empty entry is expected back as an empty one; skipping it would make the file counts
  // differ.
  want.add_files();
  want.mutable_log_info()->set_start_time("2026-03-01T07:00:00Z");
  want.mutable_log_info()->set_end_time("2026-03-01T08:00:00Z");
  want.mutable_log_info()->set_expired(true);
  auto* wr = want.add_replies();
  wr->set_created_at("2026-03-02T08:00:00Z");
  wr->set_content("send logs please");
  wr->set_from_admin(true);
  wr->mutable_log_info()->set_start_time("s");
  wr->mutable_log_info()->set_end_time("e");
  auto* wrf = wr->add_files();
  wrf->set_id("file-2");
  wrf->set_name("y.txt");
  want.add_replies()->set_content("thanks");

  const cli::Feedback out = feedbackToCLI(in);
  EXPECT_TRUE(MessageDifferencer::Equals(out, want)) << out.DebugString() << "\nwant:\n" << want.DebugString();
  // Guards the indexed reads below. They check that log information belongs to each reply
  // separately: the second has none, although both the record and the first reply do.
  ASSERT_EQ(out.replies_size(), 2);
  EXPECT_TRUE(out.replies(0).has_log_info());
  EXPECT_FALSE(out.replies(1).has_log_info());
}

TEST(ConvertFeedback, EmptyRecordsStayEmpty) {
  const cli::Feedback empty = feedbackToCLI(mgr::Feedback());
  EXPECT_FALSE(empty.has_log_info());
  // Zero bytes means that no default was written as a real value and no sub-message was created on
  // the way.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  // The temporary binds to the moving overload, so this also covers that path with nothing in the
  // list.
  EXPECT_EQ(toProtoFeedbackList(mgr::Feedback_List()).feedbacks_size(), 0);
}

TEST(ConvertFeedback, ListKeepsOrderAndEmptySummaries) {
  mgr::Feedback_List in;
  auto* a = in.add_feedbacks();
  a->set_id("fb-1");
  a->set_created_at("2026-03-01T08:00:00Z");
  a->set_type(1);
  a->set_content("first");
  a->set_replied(true);
  // The blank summary sits between two filled ones, so dropping it would shift "fb-3" from
  // position 2 to 1.
  in.add_feedbacks();
  in.add_feedbacks()->set_id("fb-3");
  // `in` is a named object, so this takes the copying overload, which in turn runs the moving one:
  // both are exercised by this call.
  const cli::Feedback_List out = toProtoFeedbackList(in);
  ASSERT_EQ(out.feedbacks_size(), 3);
  EXPECT_EQ(out.feedbacks(0).id(), "fb-1");
  EXPECT_EQ(out.feedbacks(0).created_at(), "2026-03-01T08:00:00Z");
  EXPECT_EQ(out.feedbacks(0).type(), 1);
  EXPECT_EQ(out.feedbacks(0).content(), "first");
  EXPECT_TRUE(out.feedbacks(0).replied());
  EXPECT_EQ(out.feedbacks(1).ByteSizeLong(), 0u);
  EXPECT_EQ(out.feedbacks(2).id(), "fb-3");
}

TEST(ConvertFile, ConfigAndModule) {
  // The limit is 10 * 1024 * 1024 = 10485760, and the extensions must keep their leading dots and
  // their order.
  const cli::File_Config cfg = toProtoFileConfig({10485760, {".txt", ".png"}});
  EXPECT_EQ(cfg.max_file_size(), 10485760);
  EXPECT_THAT(cfg.supported_extensions(), ElementsAre(".txt", ".png"));
  EXPECT_EQ(toProtoFileConfig({}).ByteSizeLong(), 0u);

  // The conversion is a bare cast, so these checks would fail if the two enums came to number
  // these modules differently.
  EXPECT_EQ(fromProtoModule(cli::File::DownloadReq::MODULE_FEEDBACK), mgr::File::DownloadReq::MODULE_FEEDBACK);
  EXPECT_EQ(fromProtoModule(cli::File::DownloadReq::MODULE_UNSPECIFIED), mgr::File::DownloadReq::MODULE_UNSPECIFIED);
}

}  // namespace
}  // namespace client::daemon::api
