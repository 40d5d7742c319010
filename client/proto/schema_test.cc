// Shape of the control interface's registered schema, read back from the
// descriptor pool, and the wire rules kelmarc and the daemon both rely on.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "client/proto/cli.pb.h"

namespace client::cli {
namespace {

namespace pb = google::protobuf;

const pb::FileDescriptor* File_() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("client/proto/cli.proto");
}

void Walk(const pb::Descriptor* message, int& messages, int& enums) {
  ++messages;
  enums += message->enum_type_count();
  for (int i = 0; i < message->nested_type_count(); ++i) Walk(message->nested_type(i), messages, enums);
}

TEST(CliSchemaTest, FileMessagesAndEnums) {
  const auto* file = File_();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "client.cli");
  EXPECT_EQ(file->dependency_count(), 0);
  int messages = 0, enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) Walk(file->message_type(i), messages, enums);
  EXPECT_EQ(messages, 66);
  EXPECT_EQ(enums, 5);
}

TEST(CliSchemaTest, ServiceMethodsAndStreams) {
  const auto* service = File_()->FindServiceByName("CLI");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "client.cli.CLI");
  ASSERT_EQ(service->method_count(), 45);
  EXPECT_EQ(service->method(0)->name(), "Info");
  EXPECT_EQ(service->method(44)->name(), "DeleteFeedback");
  std::vector<std::string> streams;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    EXPECT_FALSE(m->client_streaming()) << m->name();
    if (m->server_streaming()) streams.push_back(m->name());
  }
  EXPECT_EQ(streams, (std::vector<std::string>{"MonitorTunnel", "SubmitFeedback", "ReplyFeedback"}));

  // A few request and reply types, where a slip would still compile.
  const std::vector<std::tuple<std::string, std::string, std::string>> kinds = {
      {"LoginMfaSendChallenge", "client.cli.Login.MfaSendChallengeReq", "client.cli.VerificationCode.Res"},
      {"MonitorTunnel", "client.cli.Empty", "client.cli.InfoRes"},
      {"GetFeedbackById", "client.cli.Feedback.Id", "client.cli.Feedback"},
      {"AuthBindTotp", "client.cli.Login.Code", "client.cli.Empty"},
  };
  for (const auto& [name, in, out] : kinds) {
    const auto* m = service->FindMethodByName(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->input_type()->full_name(), in) << name;
    EXPECT_EQ(m->output_type()->full_name(), out) << name;
  }
}

TEST(CliSchemaTest, ReservedAndUnusedNumbers) {
  // reserved: never to be given out; unused: free but deliberately not reserved.
  struct Case {
    const pb::Descriptor* message;
    int number;
    bool reserved;
  };
  const Case cases[] = {
      {Stats::descriptor(), 15, true},
      {Network_Info::descriptor(), 5, true},
      {Login_Code::descriptor(), 2, false},
      {Feedback_List_Summary::descriptor(), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->full_name());
    EXPECT_EQ(c.message->FindFieldByNumber(c.number), nullptr);
    EXPECT_EQ(c.message->IsReservedNumber(c.number), c.reserved);
  }
  EXPECT_EQ(Stats::descriptor()->FindFieldByName("reconnecting")->number(), 16);
  EXPECT_EQ(Feedback_List_Summary::descriptor()->FindFieldByName("replied")->number(), 6);
  EXPECT_EQ(NetworkServiceNode_List::descriptor()->FindFieldByNumber(1)->name(), "List");
  EXPECT_EQ(User_Google::descriptor()->FindFieldByNumber(1)->name(), "Bound");
}

TEST(CliSchemaTest, WireRules) {
  // The "no tunnel" time is negative and must be written; zero is not.
  Stats stats;
  stats.set_tunnel_connected(-62135596800);
  Stats back;
  ASSERT_TRUE(back.ParseFromString(stats.SerializeAsString()));
  EXPECT_EQ(back.tunnel_connected(), -62135596800);
  EXPECT_FALSE(back.has_access());
  EXPECT_FALSE(back.access().unlimited());

  // An all-zero sub-message is still present after a round trip.
  stats.mutable_access();
  ASSERT_TRUE(back.ParseFromString(stats.SerializeAsString()));
  EXPECT_TRUE(back.has_access());

  // Open enumerations keep numbers they do not list.
  InfoRes info;
  info.set_status(static_cast<InfoRes_Status>(7));
  InfoRes info_back;
  ASSERT_TRUE(info_back.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(info_back.status()), 7);

  // Repeated enums travel packed: tag 3 wire type 2, length 2, values 1 and 3.
  Login_Res res;
  res.add_available_setup_methods(Login_MfaMethod_MFA_METHOD_TOTP);
  res.add_available_setup_methods(Login_MfaMethod_MFA_METHOD_SMS);
  EXPECT_EQ(res.SerializeAsString(), std::string("\x1a\x02\x01\x03", 4));

  // A value under an unlisted number stays an unknown field, read by nobody.
  Login_Code code;
  ASSERT_TRUE(code.ParseFromString(std::string("\x12\x01x", 3)));
  EXPECT_TRUE(code.code().empty());
  EXPECT_TRUE(code.access_token().empty());
  EXPECT_EQ(code.SerializeAsString(), std::string("\x12\x01x", 3));
}

}  // namespace
}  // namespace client::cli
