// The handlers of service CLI. Every method of the generated base is
// overridden here; the definitions live one file per family:
//   service_account.cc   sign-in, second factor, account settings
//   service_status.cc    status, manager address, networks, statistics, tunnel
//   service_feedback.cc  files and feedback
// A handler calls the daemon core through core_ and converts its result; a
// method not served yet answers NotImplemented(name).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client/daemon/api/calls.h"
#include "client/daemon/api/limits.h"
#include "client/daemon/api/peer.h"
#include "client/daemon/api/shared_status.h"
#include "client/proto/cli.grpc.pb.h"
#include "corelib/base/err.h"

namespace client::daemon::server {
class Server;
}

namespace client::daemon::api {

// The answer of a method that is not served: status 12 with
// "method <name> not implemented" (the generated base's text differs).
grpc::Status NotImplemented(std::string_view method);

// A core failure as the caller sees it: an error that carries a gRPC status
// keeps its code and text, any other error is status 2 with its text.
grpc::Status StatusFromErr(const corelib::Err& err);

// Who made a call, from the socket's peer credentials. ok is false (and
// uid, gid 0) when the connection's credentials could not be read.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool ok = false;
};

class Service : public cli::CLI::Service {
 public:
  // What a streaming handler sends its messages through.
  template <class T>
  using Writer = grpc::internal::WriterInterface<T>;

  // core may be null (tests of the server alone); handlers that need it
  // answer as their family decides.
  explicit Service(client::daemon::server::Server* core);
  ~Service() override = default;

  // Credentials of the connections this service is reached through,
  // filled by the control server when it accepts a connection.
  PeerTable& peers() { return peers_; }

  // What one user may hold; set before the service is served (tests lower
  // the bounds). The control server takes its connection bounds from here.
  const Limits& limits() const { return limits_; }
  void SetLimits(const Limits& limits) { limits_ = limits; }

  Caller callerFromContext(const grpc::ServerContextBase* context) const;

  // Sleeps up to `timeout`, returning early and true once the call is
  // cancelled (the caller went away, or the server stops). Long-running
  // handlers wait through this so that a shut-down can end them.
  static bool WaitCancelled(grpc::ServerContext* context, std::chrono::milliseconds timeout);

  // service_status.cc
  grpc::Status Info(grpc::ServerContext* context, const cli::Empty* request,
                    cli::InfoRes* reply) override;
  grpc::Status GetManagerHistory(grpc::ServerContext* context, const cli::Empty* request,
                                 cli::ManagerAddrHistory* reply) override;
  grpc::Status SetManagerAddr(grpc::ServerContext* context, const cli::ManagerAddr* request,
                              cli::Empty* reply) override;
  grpc::Status GetStats(grpc::ServerContext* context, const cli::Empty* request,
                        cli::Stats* reply) override;
  grpc::Status GetMySpace(grpc::ServerContext* context, const cli::Empty* request,
                          cli::Space_List* reply) override;
  grpc::Status ListNetworkAndServiceNodes(grpc::ServerContext* context, const cli::Empty* request,
                                          cli::NetworkServiceNode_List* reply) override;
  grpc::Status SelectNetwork(grpc::ServerContext* context, const cli::Network_Name* request,
                             cli::Empty* reply) override;
  grpc::Status SelectServiceNode(grpc::ServerContext* context, const cli::ServiceNode_Name* request,
                                 cli::Empty* reply) override;
  grpc::Status ConnectTunnel(grpc::ServerContext* context, const cli::Empty* request,
                             cli::Empty* reply) override;
  grpc::Status DisconnectTunnel(grpc::ServerContext* context, const cli::Empty* request,
                                cli::Empty* reply) override;
  grpc::Status MonitorTunnel(grpc::ServerContext* context, const cli::Empty* request,
                             grpc::ServerWriter<cli::InfoRes>* writer) override {
    return MonitorTunnel(context, request, static_cast<Writer<cli::InfoRes>*>(writer));
  }
  // What the service runs for the stream; tests override this one.
  virtual grpc::Status MonitorTunnel(grpc::ServerContext* context, const cli::Empty* request,
                                     Writer<cli::InfoRes>* writer);

  // service_account.cc
  grpc::Status GetUserInfo(grpc::ServerContext* context, const cli::Empty* request,
                           cli::User_Info* reply) override;
  grpc::Status GetSupportedLoginMethods(grpc::ServerContext* context, const cli::Empty* request,
                                        cli::Login_Methods* reply) override;
  grpc::Status SendVerificationCode(grpc::ServerContext* context, const cli::VerificationCode_Req* request,
                                    cli::VerificationCode_Res* reply) override;
  grpc::Status LoginWithPassword(grpc::ServerContext* context, const cli::Login_PasswordReq* request,
                                 cli::Login_Res* reply) override;
  grpc::Status LoginWithVerificationCode(grpc::ServerContext* context, const cli::Login_VerificationCodeReq* request,
                                         cli::Login_Res* reply) override;
  grpc::Status LoginWithApple(grpc::ServerContext* context, const cli::Login_IdToken* request,
                              cli::Login_Res* reply) override;
  grpc::Status LoginWithGoogle(grpc::ServerContext* context, const cli::Login_IdToken* request,
                               cli::Login_Res* reply) override;
  grpc::Status Logout(grpc::ServerContext* context, const cli::Empty* request,
                      cli::Empty* reply) override;
  grpc::Status LoginMfaSendChallenge(grpc::ServerContext* context, const cli::Login_MfaSendChallengeReq* request,
                                     cli::VerificationCode_Res* reply) override;
  grpc::Status LoginMfaVerify(grpc::ServerContext* context, const cli::Login_MfaReq* request,
                              cli::Login_Res* reply) override;
  grpc::Status LoginMfaSetupInitiate(grpc::ServerContext* context, const cli::Login_MfaSetupInitReq* request,
                                     cli::Login_MfaSetupInit* reply) override;
  grpc::Status LoginMfaSetupConfirm(grpc::ServerContext* context, const cli::Login_MfaReq* request,
                                    cli::Login_Res* reply) override;
  grpc::Status AuthEnableUserMfa(grpc::ServerContext* context, const cli::Empty* request,
                                 cli::Empty* reply) override;
  grpc::Status AuthDisableUserMfa(grpc::ServerContext* context, const cli::Empty* request,
                                  cli::Empty* reply) override;
  grpc::Status AuthGenerateTotpQrCode(grpc::ServerContext* context, const cli::Login_TOTPGenerate* request,
                                      cli::Login_TotpQrCode* reply) override;
  grpc::Status AuthBindTotp(grpc::ServerContext* context, const cli::Login_Code* request,
                            cli::Empty* reply) override;
  grpc::Status AuthUnbindTotp(grpc::ServerContext* context, const cli::Empty* request,
                              cli::Empty* reply) override;
  grpc::Status AuthBindEmail(grpc::ServerContext* context, const cli::Login_BindEmail* request,
                             cli::Empty* reply) override;
  grpc::Status AuthUnbindEmail(grpc::ServerContext* context, const cli::Empty* request,
                               cli::Empty* reply) override;
  grpc::Status AuthBindPhone(grpc::ServerContext* context, const cli::Login_BindPhone* request,
                             cli::Empty* reply) override;
  grpc::Status AuthUnbindPhone(grpc::ServerContext* context, const cli::Empty* request,
                               cli::Empty* reply) override;
  grpc::Status AuthUnbindAppleId(grpc::ServerContext* context, const cli::Empty* request,
                                 cli::Empty* reply) override;
  grpc::Status AuthUnbindWeChat(grpc::ServerContext* context, const cli::Empty* request,
                                cli::Empty* reply) override;
  grpc::Status AuthUnbindGoogleId(grpc::ServerContext* context, const cli::Empty* request,
                                  cli::Empty* reply) override;
  grpc::Status UserUpdatePassword(grpc::ServerContext* context, const cli::User_UpdatePassword* request,
                                  cli::Empty* reply) override;
  grpc::Status UserRename(grpc::ServerContext* context, const cli::User_RenameRequest* request,
                          cli::Empty* reply) override;

  // service_feedback.cc
  grpc::Status UploadFile(grpc::ServerContext* context, const cli::File_UploadReq* request,
                          cli::File_Id* reply) override;
  grpc::Status DownloadFile(grpc::ServerContext* context, const cli::File_DownloadReq* request,
                            cli::File_DownloadRes* reply) override;
  grpc::Status GetFileConfig(grpc::ServerContext* context, const cli::Empty* request,
                             cli::File_Config* reply) override;
  grpc::Status SubmitFeedback(grpc::ServerContext* context, const cli::Feedback_SubmitReq* request,
                              grpc::ServerWriter<cli::Feedback_Progress>* writer) override {
    return SubmitFeedback(context, request, static_cast<Writer<cli::Feedback_Progress>*>(writer));
  }
  virtual grpc::Status SubmitFeedback(grpc::ServerContext* context, const cli::Feedback_SubmitReq* request,
                                      Writer<cli::Feedback_Progress>* writer);
  grpc::Status ReplyFeedback(grpc::ServerContext* context, const cli::Feedback_ReplyReq* request,
                             grpc::ServerWriter<cli::Feedback_Progress>* writer) override {
    return ReplyFeedback(context, request, static_cast<Writer<cli::Feedback_Progress>*>(writer));
  }
  virtual grpc::Status ReplyFeedback(grpc::ServerContext* context, const cli::Feedback_ReplyReq* request,
                                     Writer<cli::Feedback_Progress>* writer);
  grpc::Status ListFeedbacks(grpc::ServerContext* context, const cli::Empty* request,
                             cli::Feedback_List* reply) override;
  grpc::Status GetFeedbackById(grpc::ServerContext* context, const cli::Feedback_Id* request,
                               cli::Feedback* reply) override;
  grpc::Status DeleteFeedback(grpc::ServerContext* context, const cli::Feedback_Id* request,
                              cli::Empty* reply) override;
 protected:
  client::daemon::server::Server* core_;

 private:
  // The user a call's slots are counted for: its uid, nullopt without one.
  std::optional<uint32_t> userOf(const grpc::ServerContextBase* context) const;
  // A transfer slot of the call's user in *slot (none taken for root), or
  // the refusal when the user holds transfersPerUser already.
  std::optional<grpc::Status> takeTransfer(const grpc::ServerContextBase* context, UserSlots::Slot* slot);

  // Every method is served as a stream from its headers on (service.cc
  // says why): the call takes its place under the bounds, then its one
  // request is read within the wait, then the handler runs.
  template <class Req, class Resp>
  void serveUnary(std::string_view name, grpc::Status (Service::*handler)(grpc::ServerContext*, const Req*, Resp*));
  template <class Req, class Resp>
  void serveStream(std::string_view name,
                   grpc::Status (Service::*handler)(grpc::ServerContext*, const Req*, Writer<Resp>*));
  // The refusal of a call over the bounds or without its request; nullopt
  // with *request filled and *places held otherwise.
  std::optional<grpc::Status> beginCall(grpc::ServerContext* context,
                                        const std::function<bool(grpc::ByteBuffer*)>& read,
                                        google::protobuf::MessageLite* request, CallGate::Places* places);

  PeerTable peers_;
  Limits limits_;
  CallGate calls_;
  RequestWatch requestWatch_;
  UserSlots monitors_;
  UserSlots logCollections_;
  UserSlots transfers_;
  // Every monitor stream's status, read from the core once a tick.
  SharedStatus monitorStatus_;
};

}  // namespace client::daemon::api
