// The generated server side: each service's table of methods, the handlers
// ForEachMethod hands a server (with their request and response types), and
// the base that answers UNIMPLEMENTED until a handler is overridden. Checked
// on the control interface's schema and on a schema with every shape of
// call.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "client/proto/cli.rpc.pb.h"
#include "tools/protoc-gen-kelmrpc/testdata/echo.rpc.pb.h"

namespace {

using corelib::rpc::CallKind;
using corelib::rpc::MethodInfo;
using corelib::rpc::Status;
using corelib::rpc::StatusCode;

// What a server knows of a call: the tests only pass it through.
struct Ctx {
  int id = 0;
};

// One handler as ForEachMethod handed it over, and what it answered.
struct Seen {
  std::string name, path;
  CallKind kind = CallKind::kUnary;
  // Descriptors belong to protobuf's generated pool, so these pointers stay valid after the
  // messages of the call are gone.
  const google::protobuf::Descriptor* request = nullptr;
  const google::protobuf::Descriptor* response = nullptr;
  Status status;
  int sent = 0;  // messages a stream's handler sent
};

// Takes the descriptors from the types alone, without a message. It leaves status and sent at
// their defaults for the caller to fill in after running the handler.
template <class Req, class Resp>
Seen Describe(const MethodInfo& info) {
  Seen s;
  s.name = info.name;
  s.path = info.path;
  s.kind = info.kind;
  s.request = Req::descriptor();
  s.response = Resp::descriptor();
  return s;
}

// Runs each handler it is handed on `server` with empty messages.
template <class Base>
struct Recorder {
  // Neither pointer is owned. Walk passes the Recorder as a temporary, so results have to leave
  // through `seen`, which outlives it.
  Base* server;
  std::vector<Seen>* seen;

  // Req and Resp are deduced from the handler's signature. This is how the test learns a method's
  // message types without naming them, and a handler with another signature would fail to compile.
  template <class Req, class Resp>
  void Unary(const MethodInfo& info, Status (Base::*handler)(const Ctx&, const Req*, Resp*)) {
    const Req request;
    Resp response;
    Seen s = Describe<Req, Resp>(info);
    // A call through a pointer to a virtual member dispatches on the object, so a handler named as
    // &Base::Twice runs the override when `server` points to a derived class.
    s.status = (server->*handler)(Ctx{}, &request, &response);
    seen->push_back(std::move(s));
  }
  // Like Unary, but the handler gets a sender in place of a response message, and Resp is deduced
  // from the sender's type.
  template <class Req, class Resp>
  void ServerStream(const MethodInfo& info,
                    Status (Base::*handler)(const Ctx&, const Req*, const corelib::rpc::Send<Resp>&)) {
    const Req request;
    Seen s = Describe<Req, Resp>(info);
    // Counts the messages and drops their contents. It captures `s` by reference, so the handler
    // must run before `s` is moved into the vector.
    const corelib::rpc::Send<Resp> send = [&s](const Resp&) {
      ++s.sent;
      return true;
    };
    s.status = (server->*handler)(Ctx{}, &request, send);
    seen->push_back(std::move(s));
  }
};

// Base is deduced from the static type of `server` and has to be the generated Base<Ctx> itself.
// ForEachMethod passes pointers to members of that class, and deduction in Recorder does not
// convert them to members of a derived one.
template <class Service, class Base>
std::vector<Seen> Walk(Base& server) {
  std::vector<Seen> seen;
  // The `template` keyword is needed because Service is a template parameter, so the compiler
  // cannot tell that ForEachMethod is a template.
  Service::template ForEachMethod<Ctx>(Recorder<Base>{&server, &seen});
  return seen;
}

// Pins the whole control interface by hand: names, order, kinds and message types. A method added
// to the schema needs a row at the same position here and a new count in the static_assert.
TEST(GeneratedServerSide, ControlSchemaTableAndUnimplementedBase) {
  using client::cli::service::CLI;
  static_assert(CLI::service_full_name() == "client.cli.CLI");
  // The message names are relative to the package client.cli; the loop adds the prefix, so
  // "User.Info" is compared as "client.cli.User.Info".
  struct Row {
    const char* name;
    CallKind kind;
    const char* request;
    const char* response;
  };
  constexpr CallKind U = CallKind::kUnary, S = CallKind::kServerStream;
  const Row want[] = {
      {"Info", U, "Empty", "InfoRes"},
      {"GetManagerHistory", U, "Empty", "ManagerAddrHistory"},
      {"SetManagerAddr", U, "ManagerAddr", "Empty"},
      {"GetStats", U, "Empty", "Stats"},
      {"GetUserInfo", U, "Empty", "User.Info"},
      {"GetSupportedLoginMethods", U, "Empty", "Login.Methods"},
      {"SendVerificationCode", U, "VerificationCode.Req", "VerificationCode.Res"},
      {"LoginWithPassword", U, "Login.PasswordReq", "Login.Res"},
      {"LoginWithVerificationCode", U, "Login.VerificationCodeReq", "Login.Res"},
      {"LoginWithApple", U, "Login.IdToken", "Login.Res"},
      {"LoginWithGoogle", U, "Login.IdToken", "Login.Res"},
      {"Logout", U, "Empty", "Empty"},
      {"LoginMfaSendChallenge", U, "Login.MfaSendChallengeReq", "VerificationCode.Res"},
      {"LoginMfaVerify", U, "Login.MfaReq", "Login.Res"},
      {"LoginMfaSetupInitiate", U, "Login.MfaSetupInitReq", "Login.MfaSetupInit"},
      {"LoginMfaSetupConfirm", U, "Login.MfaReq", "Login.Res"},
      {"AuthEnableUserMfa", U, "Empty", "Empty"},
      {"AuthDisableUserMfa", U, "Empty", "Empty"},
      {"AuthGenerateTotpQrCode", U, "Login.TOTPGenerate", "Login.TotpQrCode"},
      {"AuthBindTotp", U, "Login.Code", "Empty"},
      {"AuthUnbindTotp", U, "Empty", "Empty"},
      {"AuthBindEmail", U, "Login.BindEmail", "Empty"},
      {"AuthUnbindEmail", U, "Empty", "Empty"},
      {"AuthBindPhone", U, "Login.BindPhone", "Empty"},
      {"AuthUnbindPhone", U, "Empty", "Empty"},
      {"AuthUnbindAppleId", U, "Empty", "Empty"},
      {"AuthUnbindWeChat", U, "Empty", "Empty"},
      {"AuthUnbindGoogleId", U, "Empty", "Empty"},
      {"UserUpdatePassword", U, "User.UpdatePassword", "Empty"},
      {"UserRename", U, "User.RenameRequest", "Empty"},
      {"GetMySpace", U, "Empty", "Space.List"},
      {"ListNetworkAndServiceNodes", U, "Empty", "NetworkServiceNode.List"},
      {"SelectNetwork", U, "Network.Name", "Empty"},
      {"SelectServiceNode", U, "ServiceNode.Name", "Empty"},
      {"ConnectTunnel", U, "Empty", "Empty"},
      {"DisconnectTunnel", U, "Empty", "Empty"},
      {"MonitorTunnel", S, "Empty", "InfoRes"},
      {"UploadFile", U, "File.UploadReq", "File.Id"},
      {"DownloadFile", U, "File.DownloadReq", "File.DownloadRes"},
      {"GetFileConfig", U, "Empty", "File.Config"},
      {"SubmitFeedback", S, "Feedback.SubmitReq", "Feedback.Progress"},
      {"ReplyFeedback", S, "Feedback.ReplyReq", "Feedback.Progress"},
      {"ListFeedbacks", U, "Empty", "Feedback.List"},
      {"GetFeedbackById", U, "Feedback.Id", "Feedback"},
      {"DeleteFeedback", U, "Feedback.Id", "Empty"},
  };
  // Being checked at compile time, this also shows that the table can be used in constant
  // expressions.
  static_assert(CLI::kMethods.size() == 45);
  // Fatal on a mismatch, because the loop below indexes the table and the rows with the same i.
  ASSERT_EQ(std::size(want), CLI::kMethods.size());

  // The base can be created as it is, since its handlers have bodies and none is pure virtual.
  CLI::Base<Ctx> base;
  const std::vector<Seen> seen = Walk<CLI>(base);
  // Every method is served (none streams from the client), in schema order.
  ASSERT_EQ(seen.size(), std::size(want));
  // One index serves all three lists only because no method here lacks a handler. For i = 0 the
  // row "Info" expects the path "/client.cli.CLI/Info" and the request type "client.cli.Empty".
  for (size_t i = 0; i < seen.size(); ++i) {
    const Row& w = want[i];
    SCOPED_TRACE(w.name);
    const std::string path = std::string("/client.cli.CLI/") + w.name;
    EXPECT_EQ(CLI::kMethods[i].name, w.name);
    EXPECT_EQ(CLI::kMethods[i].path, path);
    EXPECT_EQ(CLI::kMethods[i].kind, w.kind);
    EXPECT_EQ(seen[i].name, w.name);
    EXPECT_EQ(seen[i].path, path);
    EXPECT_EQ(seen[i].kind, w.kind);
    EXPECT_EQ(seen[i].request->full_name(), std::string("client.cli.") + w.request);
    EXPECT_EQ(seen[i].response->full_name(), std::string("client.cli.") + w.response);
    EXPECT_EQ(seen[i].status.error_code(), StatusCode::UNIMPLEMENTED);
    // The text includes the method's name, so a handler bound to the wrong table entry would show
    // up here: the first row expects "method Info not implemented".
    EXPECT_EQ(seen[i].status.error_message(), std::string("method ") + w.name + " not implemented");
    // Holds for the three server streams too: the base's handler returns its status without
    // sending anything.
    EXPECT_EQ(seen[i].sent, 0);
  }
}

// The generated base has no handler of a method that streams from the
// client; the stubs' test checks the same of the client side.
template <typename T>
concept HandlesSum = requires {
  &T::Sum;
};
// True when naming the member compiles. Chat streams in both directions and Sum only from the
// client, so the two concepts cover both shapes that get no handler.
template <typename T>
concept HandlesChat = requires {
  &T::Chat;
};
using EchoBase = kelm::plugintest::service::Echo::Base<Ctx>;
// Fails the build, not a test run, if the generator starts to emit either handler.
static_assert(!HandlesSum<EchoBase> && !HandlesChat<EchoBase>);

// Twice and Count overridden: the handlers handed over reach the overrides,
// the rest still answer UNIMPLEMENTED.
class EchoServer final : public EchoBase {
  // Private here, yet reachable: the walk calls it through a pointer to the public member of the
  // base.
  Status Twice(const Ctx&, const kelm::plugintest::Num* request, kelm::plugintest::Num* response) override {
    response->set_n(request->n() * 2);
    return Status::OK;
  }
  // Sends three messages and then fails, to show that the count of messages and the final status
  // are recorded independently.
  Status Count(const Ctx&, const kelm::plugintest::Num*,
               const corelib::rpc::Send<kelm::plugintest::Num>& send) override {
    for (int i = 0; i < 3; ++i) send(kelm::plugintest::Num());
    return Status(StatusCode::ABORTED, "counted");
  }
};

// Compares the full table of five methods with the three handlers that are walked, then checks
// that a second service in the same schema stands apart.
TEST(GeneratedServerSide, EveryShapeOfCallAndOverrides) {
  using kelm::plugintest::service::Echo;
  using kelm::plugintest::service::Other;
  static_assert(Echo::service_full_name() == "kelm.plugintest.Echo");
  // Sum and Chat belong in this list: a method without a handler still has its table entry, with
  // its kind.
  const std::vector<std::pair<std::string, CallKind>> table = {
      {"Twice", CallKind::kUnary},      {"Upper", CallKind::kUnary},     {"Count", CallKind::kServerStream},
      {"Sum", CallKind::kClientStream}, {"Chat", CallKind::kBidiStream},
  };
  ASSERT_EQ(Echo::kMethods.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(Echo::kMethods[i].name, table[i].first);
    EXPECT_EQ(Echo::kMethods[i].path, "/kelm.plugintest.Echo/" + table[i].first);
    EXPECT_EQ(Echo::kMethods[i].kind, table[i].second);
  }

  EchoServer server;
  // The cast makes Walk deduce EchoBase; given an EchoServer, the handlers' types would not match
  // Recorder's parameters. The overrides still run, by virtual dispatch.
  const std::vector<Seen> seen = Walk<Echo>(static_cast<EchoBase&>(server));
  // The client streams are left out.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/kelm.plugintest.Echo/Twice");
  EXPECT_TRUE(seen[0].status.ok());
  // A nested message is reached through its outer one.
  EXPECT_EQ(seen[1].path, "/kelm.plugintest.Echo/Upper");
  EXPECT_EQ(seen[1].request->full_name(), "kelm.plugintest.Outer.Inner");
  EXPECT_EQ(seen[1].response->full_name(), "kelm.plugintest.Outer.Inner");
  EXPECT_EQ(seen[1].status.error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(seen[1].status.error_message(), "method Upper not implemented");
  EXPECT_EQ(seen[2].path, "/kelm.plugintest.Echo/Count");
  // Index 2 is Count in both the table and the walk, because the two methods without handlers come
  // last in the schema.
  EXPECT_EQ(seen[2].sent, 3);
  EXPECT_EQ(seen[2].status.error_message(), "counted");

  // Each service of a file has its own table and base.
  ASSERT_EQ(Other::kMethods.size(), 1u);
  EXPECT_EQ(Other::kMethods[0].path, "/kelm.plugintest.Other/Negate");
  Other::Base<Ctx> other;
  const std::vector<Seen> negate = Walk<Other>(other);
  // Fatal, so that negate[0] is not read from an empty vector.
  ASSERT_EQ(negate.size(), 1u);
  EXPECT_EQ(negate[0].status.error_message(), "method Negate not implemented");
}

}  // namespace
