// The control socket's service CLI over the daemon's own gRPC server
// (corelib/rpc). Every call is taken at its headers: the caller is read
// from its connection and the call admitted under its user's bounds before
// it may wait for anything, its request included; an unknown method is
// counted too, and answered UNIMPLEMENTED. Once the request has come and
// decodes, the API log's first line is written and the handler runs on a
// worker (work.h) with its own copy of the request; its own result is the
// second line, whatever the caller meanwhile did.
//
// Service answers every method "not implemented" (the schema's generated
// base, cli.rpc.pb.h); CoreService serves each from the daemon core, one
// file per family:
//   service_account.cc   sign-in, second factor, account settings
//   service_status.cc    status, manager address, networks, statistics, tunnel
//   service_feedback.cc  files and feedback
// service.cc binds each method of the schema's table to its handler.
//
// Locks: the admission's, the work pool's, the API log's and the peer
// table's are each taken alone and held for a few instructions; none is
// held while a handler, the core or the transport is called.
#pragma once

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
#include "client/proto/cli.rpc.pb.h"
#include "corelib/base/err.h"
#include "corelib/rpc/server.h"
#include "corelib/rpc/service.h"

namespace client::daemon::server {
class Server;
}

namespace client::daemon::api {

// A core failure as the caller sees it: an error that carries a gRPC status
// keeps its code and text, any other error is status 2 with its text.
Status StatusFromErr(const corelib::Err& err);

class Service : public corelib::rpc::Handler, public cli::service::CLI::Base<Call> {
 public:
  using Base = cli::service::CLI::Base<Call>;
  // What a streaming handler sends its messages through: false once the
  // call has ended.
  template <class T>
  using Send = corelib::rpc::Send<T>;

  Service();
  ~Service() override;

  // What one user may hold; set before Start (tests lower the bounds). The
  // control server takes its connection and transport bounds from here.
  const Limits& limits() const { return limits_; }
  void SetLimits(const Limits& limits) { limits_ = limits; }

  // Starts the workers and timers under the current limits; before the
  // first connection.
  void Start();
  // Ends the streams' timers and the workers: what waits is dropped, what
  // runs is waited for up to `wait`. The number of calls left running on
  // their workers; the service must then outlive the process. Once every
  // call has ended (the transport stopped).
  size_t Stop(std::chrono::milliseconds wait);

  // The connections' callers and their bounds; after Start.
  PeerTable& peers() { return *peers_; }
  // The calls `user` holds now, their work included.
  size_t CallsOf(const User& user) const { return admission_ != nullptr ? admission_->CallsOf(user) : 0; }

  // The caller of a call: the credentials of its connection, read when it
  // was accepted; nullopt when they could not be read.
  static std::optional<server::Caller> callerFromContext(const corelib::rpc::Call& call);

  // corelib::rpc::Handler, on the transport's loops.
  std::optional<Status> Open(const corelib::rpc::CallPtr& call) override;
  void Request(const corelib::rpc::CallPtr& call, std::string message) override;
  void Rejected(const corelib::rpc::CallPtr& call, const Status& status) override;

  // The handlers are the schema's (CLI::Base), each named after its
  // method and answering "method <name> not implemented" until it is
  // overridden.
  // MonitorTunnel's runs on a worker once a tick and sends that tick's
  // message; its stream goes on while it answers OK.

 private:
  // What a call of one of the schema's methods carries from its headers to
  // its work.
  struct Method;
  struct Opened {
    const Method* method = nullptr;
    std::optional<server::Caller> caller;
    std::shared_ptr<void> mine;  // its place among its user's calls
  };
  // How one method is served once its request has come: decoded (false
  // when it does not), admitted for what it holds besides its place, run.
  struct Method {
    const corelib::rpc::MethodInfo* info = nullptr;
    // Answered on the event loop that took the call in, without a worker:
    // its handler only copies what the core holds under a lock of its own
    // that no manager call, file or wait holds.
    bool inMemory = false;
    std::function<bool(Service& s, const corelib::rpc::CallPtr& call, const Opened& opened, const std::string& raw)>
        start;
  };
  template <class Req, class Resp>
  using UnaryHandler = Status (Base::*)(const Call&, const Req*, Resp*);
  template <class Req, class Resp>
  using StreamHandler = Status (Base::*)(const Call&, const Req*, const Send<Resp>&);
  // One tick of a monitor: its handler run, and the status its stream ends
  // with, or nullopt while it goes on.
  using Tick = std::function<std::optional<Status>(const Call& call, const corelib::rpc::CallPtr& rpc)>;
  // Binds each method of the schema to its handler (service.cc).
  struct Binder;
  // Parses the request, writes the API log's first line and runs `body`
  // with it on a worker: what a unary and a streaming method share.
  template <class Req, class Body>
  static Method parsed(const corelib::rpc::MethodInfo& info, bool streaming, Body body);
  template <class Req, class Resp>
  static Method unary(const corelib::rpc::MethodInfo& info, UnaryHandler<Req, Resp> handler);
  template <class Req, class Resp>
  static Method stream(const corelib::rpc::MethodInfo& info, StreamHandler<Req, Resp> handler);
  template <class Req, class Resp>
  static Method ticking(const corelib::rpc::MethodInfo& info, StreamHandler<Req, Resp> handler);
  static const std::map<std::string, Method, std::less<>>& methods();

  // Takes what the call holds besides its place and queues `job` on its
  // user's lane; or ends the call with the refusal. The call ends with the
  // job's result, or the refusal, once the log entry is ended with it (a
  // caller that reads the log after its answer finds the line).
  void run(const corelib::rpc::CallPtr& call, const Opened& opened, Holds holds, std::shared_ptr<ApiLog::Entry> log,
           std::function<Status(const Call&)> job);
  void tickAt(const Call& call, corelib::rpc::CallPtr rpc, Timers::Clock::time_point due,
              std::shared_ptr<const Tick> tick, std::shared_ptr<std::atomic<bool>> ticking);

  Limits limits_;
  std::unique_ptr<PeerTable> peers_;
  std::unique_ptr<Timers> timers_;
  std::unique_ptr<ApiLog> apiLog_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<WorkPool> workers_;
};

// Every method served by the daemon core (not owned; it outlives the
// service).
class CoreService : public Service {
 public:
  explicit CoreService(client::daemon::server::Server* core);

  // service_status.cc
  Status Info(const Call& call, const cli::Empty* request, cli::InfoRes* reply) override;
  Status GetManagerHistory(const Call& call, const cli::Empty* request, cli::ManagerAddrHistory* reply) override;
  Status SetManagerAddr(const Call& call, const cli::ManagerAddr* request, cli::Empty* reply) override;
  Status GetStats(const Call& call, const cli::Empty* request, cli::Stats* reply) override;
  Status GetMySpace(const Call& call, const cli::Empty* request, cli::Space_List* reply) override;
  Status ListNetworkAndServiceNodes(const Call& call, const cli::Empty* request,
                                    cli::NetworkServiceNode_List* reply) override;
  Status SelectNetwork(const Call& call, const cli::Network_Name* request, cli::Empty* reply) override;
  Status SelectServiceNode(const Call& call, const cli::ServiceNode_Name* request, cli::Empty* reply) override;
  Status ConnectTunnel(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status DisconnectTunnel(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status MonitorTunnel(const Call& call, const cli::Empty* request, const Send<cli::InfoRes>& send) override;
  // service_account.cc
  Status GetUserInfo(const Call& call, const cli::Empty* request, cli::User_Info* reply) override;
  Status GetSupportedLoginMethods(const Call& call, const cli::Empty* request, cli::Login_Methods* reply) override;
  Status SendVerificationCode(const Call& call, const cli::VerificationCode_Req* request,
                              cli::VerificationCode_Res* reply) override;
  Status LoginWithPassword(const Call& call, const cli::Login_PasswordReq* request, cli::Login_Res* reply) override;
  Status LoginWithVerificationCode(const Call& call, const cli::Login_VerificationCodeReq* request,
                                   cli::Login_Res* reply) override;
  Status LoginWithApple(const Call& call, const cli::Login_IdToken* request, cli::Login_Res* reply) override;
  Status LoginWithGoogle(const Call& call, const cli::Login_IdToken* request, cli::Login_Res* reply) override;
  Status Logout(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status LoginMfaSendChallenge(const Call& call, const cli::Login_MfaSendChallengeReq* request,
                               cli::VerificationCode_Res* reply) override;
  Status LoginMfaVerify(const Call& call, const cli::Login_MfaReq* request, cli::Login_Res* reply) override;
  Status LoginMfaSetupInitiate(const Call& call, const cli::Login_MfaSetupInitReq* request,
                               cli::Login_MfaSetupInit* reply) override;
  Status LoginMfaSetupConfirm(const Call& call, const cli::Login_MfaReq* request, cli::Login_Res* reply) override;
  Status AuthEnableUserMfa(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status AuthDisableUserMfa(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status AuthGenerateTotpQrCode(const Call& call, const cli::Login_TOTPGenerate* request,
                                cli::Login_TotpQrCode* reply) override;
  Status AuthBindTotp(const Call& call, const cli::Login_Code* request, cli::Empty* reply) override;
  Status AuthUnbindTotp(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status AuthBindEmail(const Call& call, const cli::Login_BindEmail* request, cli::Empty* reply) override;
  Status AuthUnbindEmail(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status AuthBindPhone(const Call& call, const cli::Login_BindPhone* request, cli::Empty* reply) override;
  Status AuthUnbindPhone(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status AuthUnbindAppleId(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status AuthUnbindWeChat(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status AuthUnbindGoogleId(const Call& call, const cli::Empty* request, cli::Empty* reply) override;
  Status UserUpdatePassword(const Call& call, const cli::User_UpdatePassword* request, cli::Empty* reply) override;
  Status UserRename(const Call& call, const cli::User_RenameRequest* request, cli::Empty* reply) override;
  // service_feedback.cc
  Status UploadFile(const Call& call, const cli::File_UploadReq* request, cli::File_Id* reply) override;
  Status DownloadFile(const Call& call, const cli::File_DownloadReq* request, cli::File_DownloadRes* reply) override;
  Status GetFileConfig(const Call& call, const cli::Empty* request, cli::File_Config* reply) override;
  Status SubmitFeedback(const Call& call, const cli::Feedback_SubmitReq* request,
                        const Send<cli::Feedback_Progress>& send) override;
  Status ReplyFeedback(const Call& call, const cli::Feedback_ReplyReq* request,
                       const Send<cli::Feedback_Progress>& send) override;
  Status ListFeedbacks(const Call& call, const cli::Empty* request, cli::Feedback_List* reply) override;
  Status GetFeedbackById(const Call& call, const cli::Feedback_Id* request, cli::Feedback* reply) override;
  Status DeleteFeedback(const Call& call, const cli::Feedback_Id* request, cli::Empty* reply) override;

 private:
  client::daemon::server::Server* core_;
  // Every monitor stream's status, read from the core once a tick.
  SharedStatus monitorStatus_;
};

// Queues one message of a call, serialized once into its frame; false when
// the call has ended or its user's connections could not hold it. last: the
// call's Finish follows at once (see corelib::rpc::Call::SendFramed).
template <class M>
bool SendMessage(const corelib::rpc::CallPtr& call, const M& msg, bool last = false) {
  const size_t size = msg.ByteSizeLong();
  if (!call->Admits(corelib::rpc::kPrefixBytes + size)) return false;
  std::string framed = corelib::rpc::FramedBuffer(size);
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(framed.data() + corelib::rpc::kPrefixBytes));
  return call->SendFramed(std::move(framed), last);
}

// The answer of a call whose reply its user's connections could not hold
// while they wait for their peer.
Status AnswerTooLarge(const Limits& limits);

}  // namespace client::daemon::api
