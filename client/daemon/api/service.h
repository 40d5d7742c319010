// The handlers of service CLI. The service is served through gRPC's generic
// callback API, which hands every call over with its headers: the call is
// admitted under its user's bounds before it waits for anything, its
// request included (a registered method would see a call only once its
// request has come, and a peer that never acknowledges the daemon's stream
// bound can open streams without requests by the million, each held in
// memory). The table in service.cc binds each method of the schema to its
// handler; the definitions live one file per family:
//   service_account.cc   sign-in, second factor, account settings
//   service_status.cc    status, manager address, networks, statistics, tunnel
//   service_feedback.cc  files and feedback
// A handler runs on a worker with its call's own copy of the request and
// calls the daemon core; a method not served yet answers NotImplemented(name).
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/daemon/api/admission.h"
#include "client/daemon/api/api_log.h"
#include "client/daemon/api/calls.h"
#include "client/daemon/api/limits.h"
#include "client/daemon/api/peer.h"
#include "client/daemon/api/shared_status.h"
#include "client/daemon/api/work.h"
#include "client/proto/cli.pb.h"
#include "corelib/base/err.h"

namespace client::daemon::server {
class Server;
}

namespace client::daemon::api {

// The answer of a method that is not served: status 12 with
// "method <name> not implemented".
grpc::Status NotImplemented(std::string_view method);

// A core failure as the caller sees it: an error that carries a gRPC status
// keeps its code and text, any other error is status 2 with its text.
grpc::Status StatusFromErr(const corelib::Err& err);

class Service : public grpc::CallbackGenericService {
 public:
  // What a streaming handler sends its messages through: false once the
  // call has ended.
  template <class T>
  using Send = std::function<bool(const T&)>;

  // core may be null (tests of the server alone); handlers that need it
  // answer as their family decides.
  explicit Service(client::daemon::server::Server* core);
  ~Service() override;

  // Credentials of the connections this service is reached through,
  // filled by the control server when it accepts a connection.
  PeerTable& peers() { return peers_; }

  // What one user may hold; set before Start (tests lower the bounds). The
  // control server takes its connection bounds from here.
  const Limits& limits() const { return limits_; }
  void SetLimits(const Limits& limits) { limits_ = limits; }

  // Starts the workers and timers under the current limits; before the
  // first call.
  void Start();
  // Ends the streams' timers and the workers: what waits is dropped, what
  // runs is waited for up to `wait`. The number of calls left behind on
  // their workers, stuck in the kernel; the service must then outlive the
  // process. Once every call has been answered (the gRPC server stopped).
  size_t Stop(std::chrono::milliseconds wait);

  // The calls `user` holds now, their work included.
  size_t CallsOf(const User& user) const { return admission_ != nullptr ? admission_->CallsOf(user) : 0; }

  // The caller of a call: the credentials of its connection, read when it
  // was accepted; nullopt when they could not be read.
  std::optional<server::Caller> callerFromContext(const grpc::CallbackServerContext* context) const;

  // Every call of the socket: one of the schema's methods, or UNIMPLEMENTED
  // from gRPC's side for any other path (no handler runs, nothing logged).
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // service_status.cc
  virtual grpc::Status Info(const Call& call, const cli::Empty* request, cli::InfoRes* reply);
  virtual grpc::Status GetManagerHistory(const Call& call, const cli::Empty* request, cli::ManagerAddrHistory* reply);
  virtual grpc::Status SetManagerAddr(const Call& call, const cli::ManagerAddr* request, cli::Empty* reply);
  virtual grpc::Status GetStats(const Call& call, const cli::Empty* request, cli::Stats* reply);
  virtual grpc::Status GetMySpace(const Call& call, const cli::Empty* request, cli::Space_List* reply);
  virtual grpc::Status ListNetworkAndServiceNodes(const Call& call, const cli::Empty* request,
                                                  cli::NetworkServiceNode_List* reply);
  virtual grpc::Status SelectNetwork(const Call& call, const cli::Network_Name* request, cli::Empty* reply);
  virtual grpc::Status SelectServiceNode(const Call& call, const cli::ServiceNode_Name* request, cli::Empty* reply);
  virtual grpc::Status ConnectTunnel(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status DisconnectTunnel(const Call& call, const cli::Empty* request, cli::Empty* reply);
  // Run on a worker once a tick: the status to send.
  virtual grpc::Status MonitorTunnel(const Call& call, cli::InfoRes* tick);

  // service_account.cc
  virtual grpc::Status GetUserInfo(const Call& call, const cli::Empty* request, cli::User_Info* reply);
  virtual grpc::Status GetSupportedLoginMethods(const Call& call, const cli::Empty* request, cli::Login_Methods* reply);
  virtual grpc::Status SendVerificationCode(const Call& call, const cli::VerificationCode_Req* request,
                                            cli::VerificationCode_Res* reply);
  virtual grpc::Status LoginWithPassword(const Call& call, const cli::Login_PasswordReq* request,
                                         cli::Login_Res* reply);
  virtual grpc::Status LoginWithVerificationCode(const Call& call, const cli::Login_VerificationCodeReq* request,
                                                 cli::Login_Res* reply);
  virtual grpc::Status LoginWithApple(const Call& call, const cli::Login_IdToken* request, cli::Login_Res* reply);
  virtual grpc::Status LoginWithGoogle(const Call& call, const cli::Login_IdToken* request, cli::Login_Res* reply);
  virtual grpc::Status Logout(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status LoginMfaSendChallenge(const Call& call, const cli::Login_MfaSendChallengeReq* request,
                                             cli::VerificationCode_Res* reply);
  virtual grpc::Status LoginMfaVerify(const Call& call, const cli::Login_MfaReq* request, cli::Login_Res* reply);
  virtual grpc::Status LoginMfaSetupInitiate(const Call& call, const cli::Login_MfaSetupInitReq* request,
                                             cli::Login_MfaSetupInit* reply);
  virtual grpc::Status LoginMfaSetupConfirm(const Call& call, const cli::Login_MfaReq* request, cli::Login_Res* reply);
  virtual grpc::Status AuthEnableUserMfa(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status AuthDisableUserMfa(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status AuthGenerateTotpQrCode(const Call& call, const cli::Login_TOTPGenerate* request,
                                              cli::Login_TotpQrCode* reply);
  virtual grpc::Status AuthBindTotp(const Call& call, const cli::Login_Code* request, cli::Empty* reply);
  virtual grpc::Status AuthUnbindTotp(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status AuthBindEmail(const Call& call, const cli::Login_BindEmail* request, cli::Empty* reply);
  virtual grpc::Status AuthUnbindEmail(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status AuthBindPhone(const Call& call, const cli::Login_BindPhone* request, cli::Empty* reply);
  virtual grpc::Status AuthUnbindPhone(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status AuthUnbindAppleId(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status AuthUnbindWeChat(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status AuthUnbindGoogleId(const Call& call, const cli::Empty* request, cli::Empty* reply);
  virtual grpc::Status UserUpdatePassword(const Call& call, const cli::User_UpdatePassword* request, cli::Empty* reply);
  virtual grpc::Status UserRename(const Call& call, const cli::User_RenameRequest* request, cli::Empty* reply);

  // service_feedback.cc
  virtual grpc::Status UploadFile(const Call& call, const cli::File_UploadReq* request, cli::File_Id* reply);
  virtual grpc::Status DownloadFile(const Call& call, const cli::File_DownloadReq* request,
                                    cli::File_DownloadRes* reply);
  virtual grpc::Status GetFileConfig(const Call& call, const cli::Empty* request, cli::File_Config* reply);
  virtual grpc::Status SubmitFeedback(const Call& call, const cli::Feedback_SubmitReq* request,
                                      const Send<cli::Feedback_Progress>& send);
  virtual grpc::Status ReplyFeedback(const Call& call, const cli::Feedback_ReplyReq* request,
                                     const Send<cli::Feedback_Progress>& send);
  virtual grpc::Status ListFeedbacks(const Call& call, const cli::Empty* request, cli::Feedback_List* reply);
  virtual grpc::Status GetFeedbackById(const Call& call, const cli::Feedback_Id* request, cli::Feedback* reply);
  virtual grpc::Status DeleteFeedback(const Call& call, const cli::Feedback_Id* request, cli::Empty* reply);

 protected:
  client::daemon::server::Server* core_;

 private:
  // How one method of the schema is served once its request has come:
  // decoded, admitted for what it holds besides its place, run.
  struct Method {
    std::string name;
    bool stream = false;
    grpc::Status cancelled = grpc::Status::CANCELLED;
    std::function<void(Service& s, const std::optional<server::Caller>& caller, std::shared_ptr<void> mine,
                       std::shared_ptr<GateCall::State> state, grpc::ByteBuffer* request)>
        start;
  };
  template <class Req, class Resp>
  static Method unary(std::string name, grpc::Status (Service::*handler)(const Call&, const Req*, Resp*),
                      Holds holds = Holds::kNothing);
  template <class Req, class Resp>
  static Method stream(std::string name,
                       grpc::Status (Service::*handler)(const Call&, const Req*, const Send<Resp>&),
                       Holds (*holds)(const Req&), grpc::Status cancelled);
  static Method ticking(std::string name, grpc::Status (Service::*tick)(const Call&, cli::InfoRes*));
  static const std::map<std::string, Method, std::less<>>& methods();

  template <class Req>
  static bool decode(grpc::ByteBuffer* raw, Req* request, GateCall::State& state);
  // Takes what the call holds besides its place and queues `job` on its
  // user's lane; or ends the call with the refusal.
  void run(const std::optional<server::Caller>& caller, std::shared_ptr<void> mine, Holds holds,
           const std::shared_ptr<GateCall::State>& state, std::function<void(const Call&)> job);
  // Answers a call with its refusal after limits_.refusalDelay.
  void refuse(const std::shared_ptr<GateCall::State>& state, grpc::Status status);
  void tickAt(const Call& call, std::shared_ptr<GateCall::State> state, Timers::Clock::time_point due,
              grpc::Status (Service::*tick)(const Call&, cli::InfoRes*), std::shared_ptr<std::atomic<bool>> ticking);

  PeerTable peers_;
  Limits limits_;
  std::unique_ptr<Timers> timers_;
  std::unique_ptr<ApiLog> apiLog_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<WorkPool> workers_;
  // Every monitor stream's status, read from the core once a tick.
  SharedStatus monitorStatus_;
};

// A feedback with a log window holds one of its user's log collections,
// whose slice may hold the call's share of the user's bytes (root's any);
// one without holds a transfer.
template <class Req>
Holds feedbackHolds(const Req& req) {
  return req.with_log() ? Holds::kLogCollection : Holds::kTransfer;
}

template <class Req>
bool Service::decode(grpc::ByteBuffer* raw, Req* request, GateCall::State& state) {
  const grpc::Status decoded = grpc::SerializationTraits<Req>::Deserialize(raw, request);
  if (decoded.ok()) return true;
  state.End(decoded);
  return false;
}

template <class Req, class Resp>
Service::Method Service::unary(std::string name, grpc::Status (Service::*handler)(const Call&, const Req*, Resp*),
                               Holds holds) {
  Method m;
  m.name = std::move(name);
  m.start = [handler, holds](Service& s, const std::optional<server::Caller>& caller, std::shared_ptr<void> mine,
                             std::shared_ptr<GateCall::State> state, grpc::ByteBuffer* raw) {
    auto request = std::make_shared<Req>();
    if (!decode(raw, request.get(), *state)) return;
    s.run(caller, std::move(mine), holds, state, [&s, handler, request, state](const Call& call) {
      Resp reply;
      const grpc::Status status = (s.*handler)(call, request.get(), &reply);
      if (status.ok()) state->Send(reply);
      state->End(status);
    });
  };
  return m;
}

template <class Req, class Resp>
Service::Method Service::stream(std::string name,
                                grpc::Status (Service::*handler)(const Call&, const Req*, const Send<Resp>&),
                                Holds (*holds)(const Req&), grpc::Status cancelled) {
  Method m;
  m.name = std::move(name);
  m.stream = true;
  m.cancelled = std::move(cancelled);
  m.start = [handler, holds](Service& s, const std::optional<server::Caller>& caller, std::shared_ptr<void> mine,
                             std::shared_ptr<GateCall::State> state, grpc::ByteBuffer* raw) {
    auto request = std::make_shared<Req>();
    if (!decode(raw, request.get(), *state)) return;
    s.run(caller, std::move(mine), holds(*request), state, [&s, handler, request, state](const Call& call) {
      const Send<Resp> send = [&state](const Resp& msg) { return state->Send(msg); };
      state->End((s.*handler)(call, request.get(), send));
    });
  };
  return m;
}

}  // namespace client::daemon::api
