// The handlers of service CLI, served with gRPC's callback API. Every method
// of the generated base is overridden here; the definitions live one file
// per family:
//   service_account.cc   sign-in, second factor, account settings
//   service_status.cc    status, manager address, networks, statistics, tunnel
//   service_feedback.cc  files and feedback
// A handler is the method itself: it hands its call to Unary, Stream or
// Ticking with a function that runs the core's work on a worker and converts
// its result. Those three are the only way in: they read the caller, write
// the API log, admit the call under the bounds and answer without blocking.
// A method not served yet answers NotImplemented(name).
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "client/daemon/api/admission.h"
#include "client/daemon/api/api_log.h"
#include "client/daemon/api/calls.h"
#include "client/daemon/api/limits.h"
#include "client/daemon/api/peer.h"
#include "client/daemon/api/shared_status.h"
#include "client/daemon/api/work.h"
#include "client/proto/cli.grpc.pb.h"
#include "corelib/base/err.h"
#include "corelib/log/log.h"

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

class Service : public cli::CLI::CallbackService {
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

  // service_status.cc
  grpc::ServerUnaryReactor* Info(grpc::CallbackServerContext* context, const cli::Empty* request,
                                 cli::InfoRes* reply) override;
  grpc::ServerUnaryReactor* GetManagerHistory(grpc::CallbackServerContext* context, const cli::Empty* request,
                                              cli::ManagerAddrHistory* reply) override;
  grpc::ServerUnaryReactor* SetManagerAddr(grpc::CallbackServerContext* context, const cli::ManagerAddr* request,
                                           cli::Empty* reply) override;
  grpc::ServerUnaryReactor* GetStats(grpc::CallbackServerContext* context, const cli::Empty* request,
                                     cli::Stats* reply) override;
  grpc::ServerUnaryReactor* GetMySpace(grpc::CallbackServerContext* context, const cli::Empty* request,
                                       cli::Space_List* reply) override;
  grpc::ServerUnaryReactor* ListNetworkAndServiceNodes(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                       cli::NetworkServiceNode_List* reply) override;
  grpc::ServerUnaryReactor* SelectNetwork(grpc::CallbackServerContext* context, const cli::Network_Name* request,
                                          cli::Empty* reply) override;
  grpc::ServerUnaryReactor* SelectServiceNode(grpc::CallbackServerContext* context,
                                              const cli::ServiceNode_Name* request, cli::Empty* reply) override;
  grpc::ServerUnaryReactor* ConnectTunnel(grpc::CallbackServerContext* context, const cli::Empty* request,
                                          cli::Empty* reply) override;
  grpc::ServerUnaryReactor* DisconnectTunnel(grpc::CallbackServerContext* context, const cli::Empty* request,
                                             cli::Empty* reply) override;
  grpc::ServerWriteReactor<cli::InfoRes>* MonitorTunnel(grpc::CallbackServerContext* context,
                                                        const cli::Empty* request) override;

  // service_account.cc
  grpc::ServerUnaryReactor* GetUserInfo(grpc::CallbackServerContext* context, const cli::Empty* request,
                                        cli::User_Info* reply) override;
  grpc::ServerUnaryReactor* GetSupportedLoginMethods(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                     cli::Login_Methods* reply) override;
  grpc::ServerUnaryReactor* SendVerificationCode(grpc::CallbackServerContext* context,
                                                 const cli::VerificationCode_Req* request, cli::VerificationCode_Res* reply) override;
  grpc::ServerUnaryReactor* LoginWithPassword(grpc::CallbackServerContext* context,
                                              const cli::Login_PasswordReq* request, cli::Login_Res* reply) override;
  grpc::ServerUnaryReactor* LoginWithVerificationCode(grpc::CallbackServerContext* context,
                                                      const cli::Login_VerificationCodeReq* request, cli::Login_Res* reply) override;
  grpc::ServerUnaryReactor* LoginWithApple(grpc::CallbackServerContext* context, const cli::Login_IdToken* request,
                                           cli::Login_Res* reply) override;
  grpc::ServerUnaryReactor* LoginWithGoogle(grpc::CallbackServerContext* context, const cli::Login_IdToken* request,
                                            cli::Login_Res* reply) override;
  grpc::ServerUnaryReactor* Logout(grpc::CallbackServerContext* context, const cli::Empty* request,
                                   cli::Empty* reply) override;
  grpc::ServerUnaryReactor* LoginMfaSendChallenge(grpc::CallbackServerContext* context,
                                                  const cli::Login_MfaSendChallengeReq* request, cli::VerificationCode_Res* reply) override;
  grpc::ServerUnaryReactor* LoginMfaVerify(grpc::CallbackServerContext* context, const cli::Login_MfaReq* request,
                                           cli::Login_Res* reply) override;
  grpc::ServerUnaryReactor* LoginMfaSetupInitiate(grpc::CallbackServerContext* context,
                                                  const cli::Login_MfaSetupInitReq* request, cli::Login_MfaSetupInit* reply) override;
  grpc::ServerUnaryReactor* LoginMfaSetupConfirm(grpc::CallbackServerContext* context, const cli::Login_MfaReq* request,
                                                 cli::Login_Res* reply) override;
  grpc::ServerUnaryReactor* AuthEnableUserMfa(grpc::CallbackServerContext* context, const cli::Empty* request,
                                              cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthDisableUserMfa(grpc::CallbackServerContext* context, const cli::Empty* request,
                                               cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthGenerateTotpQrCode(grpc::CallbackServerContext* context,
                                                   const cli::Login_TOTPGenerate* request, cli::Login_TotpQrCode* reply) override;
  grpc::ServerUnaryReactor* AuthBindTotp(grpc::CallbackServerContext* context, const cli::Login_Code* request,
                                         cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthUnbindTotp(grpc::CallbackServerContext* context, const cli::Empty* request,
                                           cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthBindEmail(grpc::CallbackServerContext* context, const cli::Login_BindEmail* request,
                                          cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthUnbindEmail(grpc::CallbackServerContext* context, const cli::Empty* request,
                                            cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthBindPhone(grpc::CallbackServerContext* context, const cli::Login_BindPhone* request,
                                          cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthUnbindPhone(grpc::CallbackServerContext* context, const cli::Empty* request,
                                            cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthUnbindAppleId(grpc::CallbackServerContext* context, const cli::Empty* request,
                                              cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthUnbindWeChat(grpc::CallbackServerContext* context, const cli::Empty* request,
                                             cli::Empty* reply) override;
  grpc::ServerUnaryReactor* AuthUnbindGoogleId(grpc::CallbackServerContext* context, const cli::Empty* request,
                                               cli::Empty* reply) override;
  grpc::ServerUnaryReactor* UserUpdatePassword(grpc::CallbackServerContext* context,
                                               const cli::User_UpdatePassword* request, cli::Empty* reply) override;
  grpc::ServerUnaryReactor* UserRename(grpc::CallbackServerContext* context, const cli::User_RenameRequest* request,
                                       cli::Empty* reply) override;

  // service_feedback.cc
  grpc::ServerUnaryReactor* UploadFile(grpc::CallbackServerContext* context, const cli::File_UploadReq* request,
                                       cli::File_Id* reply) override;
  grpc::ServerUnaryReactor* DownloadFile(grpc::CallbackServerContext* context, const cli::File_DownloadReq* request,
                                         cli::File_DownloadRes* reply) override;
  grpc::ServerUnaryReactor* GetFileConfig(grpc::CallbackServerContext* context, const cli::Empty* request,
                                          cli::File_Config* reply) override;
  grpc::ServerWriteReactor<cli::Feedback_Progress>* SubmitFeedback(grpc::CallbackServerContext* context,
                                                                   const cli::Feedback_SubmitReq* request) override;
  grpc::ServerWriteReactor<cli::Feedback_Progress>* ReplyFeedback(grpc::CallbackServerContext* context,
                                                                  const cli::Feedback_ReplyReq* request) override;
  grpc::ServerUnaryReactor* ListFeedbacks(grpc::CallbackServerContext* context, const cli::Empty* request,
                                          cli::Feedback_List* reply) override;
  grpc::ServerUnaryReactor* GetFeedbackById(grpc::CallbackServerContext* context, const cli::Feedback_Id* request,
                                            cli::Feedback* reply) override;
  grpc::ServerUnaryReactor* DeleteFeedback(grpc::CallbackServerContext* context, const cli::Feedback_Id* request,
                                           cli::Empty* reply) override;

 protected:
  // A unary call `name` whose work `handler` (grpc::Status(const Call&,
  // const Req*, Resp*)) runs on a worker of its user's lane with its own
  // copy of the request, holding `holds` besides its place.
  template <class Req, class Resp, class Handler>
  grpc::ServerUnaryReactor* Unary(std::string_view name, grpc::CallbackServerContext* context, const Req* request,
                                  Resp* reply, Handler handler, Holds holds = Holds::kNothing);
  // A server stream whose work `handler` (grpc::Status(const Call&, const
  // Req*, const Send<Resp>&)) runs on a worker; its messages are queued and
  // written in order, and the stream ends with its status once they are.
  // A cancelled stream ends with `cancelled`.
  template <class Resp, class Req, class Handler>
  grpc::ServerWriteReactor<Resp>* Stream(std::string_view name, grpc::CallbackServerContext* context,
                                         const Req* request, Handler handler, Holds holds,
                                         grpc::Status cancelled = grpc::Status::CANCELLED);
  // A server stream that sends `tick()` (Resp(), run on a worker) at once
  // and then once every `period` until its call ends, skipping a tick while
  // the last message still waits for its peer. It ends with OK.
  template <class Resp, class Tick>
  grpc::ServerWriteReactor<Resp>* Ticking(std::string_view name, grpc::CallbackServerContext* context, Tick tick,
                                          std::chrono::milliseconds period);

  client::daemon::server::Server* core_;

 private:
  struct Admitted {
    std::optional<server::Caller> caller;
    ApiLog::Entry log;
    Ticket ticket;
    // What the call's reactor keeps until the call is done: its place among
    // its user's calls and among its connection's.
    std::shared_ptr<void> held;
    std::optional<grpc::Status> refused;
  };
  Admitted admit(std::string_view name, bool stream, grpc::CallbackServerContext* context, Holds holds);
  template <class Resp>
  void tickAt(std::shared_ptr<typename StreamCall<Resp>::State> state, User user, Timers::Clock::time_point due,
              std::chrono::milliseconds period, std::shared_ptr<std::function<Resp()>> tick,
              std::shared_ptr<std::atomic<bool>> ticking);

  PeerTable peers_;
  Limits limits_;
  std::unique_ptr<Timers> timers_;
  std::unique_ptr<ApiLog> apiLog_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<WorkPool> workers_;
  // Every monitor stream's status, read from the core once a tick.
  SharedStatus monitorStatus_;
};

inline constexpr char kStopping[] = "the daemon is stopping";

template <class Req, class Resp, class Handler>
grpc::ServerUnaryReactor* Service::Unary(std::string_view name, grpc::CallbackServerContext* context,
                                         const Req* request, Resp* reply, Handler handler, Holds holds) {
  Admitted a = admit(name, false, context, holds);
  auto* call = new UnaryCall<Resp>(reply, std::move(a.log), std::move(a.held));
  auto state = call->state();
  if (a.refused.has_value()) {
    state->Answer(std::move(*a.refused), nullptr);
    return call;
  }
  Call c{a.caller, state->stop(), a.ticket.logBytes};
  // The ticket goes with the job: its places stay taken while the work runs,
  // also after a cancelled call has been answered.
  const bool queued = workers_->Submit(
      UserOf(a.caller), [state, c = std::move(c), request = *request, handler = std::move(handler),
                         ticket = std::move(a.ticket)]() mutable {
        // A call cancelled while it waited has been answered: no work.
        if (c.stop.stop_requested()) return;
        Resp mine;
        grpc::Status status = handler(c, &request, &mine);
        state->Answer(std::move(status), &mine);
      });
  if (!queued) state->Answer(grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping), nullptr);
  return call;
}

template <class Resp, class Req, class Handler>
grpc::ServerWriteReactor<Resp>* Service::Stream(std::string_view name, grpc::CallbackServerContext* context,
                                                const Req* request, Handler handler, Holds holds,
                                                grpc::Status cancelled) {
  Admitted a = admit(name, true, context, holds);
  auto* call = new StreamCall<Resp>(std::move(a.log), std::move(a.held), std::move(cancelled));
  auto state = call->state();
  if (a.refused.has_value()) {
    state->End(std::move(*a.refused));
    return call;
  }
  Call c{a.caller, state->stop(), a.ticket.logBytes};
  const bool queued = workers_->Submit(
      UserOf(a.caller), [state, c = std::move(c), request = *request, handler = std::move(handler),
                         ticket = std::move(a.ticket)]() mutable {
        if (c.stop.stop_requested()) return;
        const Send<Resp> send = [&state](const Resp& msg) { return state->Send(msg); };
        state->End(handler(c, &request, send));
      });
  if (!queued) state->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping));
  return call;
}

template <class Resp, class Tick>
grpc::ServerWriteReactor<Resp>* Service::Ticking(std::string_view name, grpc::CallbackServerContext* context,
                                                 Tick tick, std::chrono::milliseconds period) {
  Admitted a = admit(name, true, context, Holds::kMonitor);
  auto* call = new StreamCall<Resp>(std::move(a.log), std::move(a.held), grpc::Status::OK);
  auto state = call->state();
  if (a.refused.has_value()) {
    state->End(std::move(*a.refused));
    return call;
  }
  tickAt<Resp>(state, UserOf(a.caller), Timers::Clock::now(), period,
               std::make_shared<std::function<Resp()>>(std::move(tick)), std::make_shared<std::atomic<bool>>(false));
  return call;
}

template <class Resp>
void Service::tickAt(std::shared_ptr<typename StreamCall<Resp>::State> state, User user,
                     Timers::Clock::time_point due, std::chrono::milliseconds period,
                     std::shared_ptr<std::function<Resp()>> tick, std::shared_ptr<std::atomic<bool>> ticking) {
  timers_->At(due, [this, state, user, period, tick, ticking] {
    if (state->Ended()) return;
    // Re-armed first: the next tick is due a period after this one, at once
    // when this one's work takes longer.
    tickAt<Resp>(state, user, Timers::Clock::now() + period, period, tick, ticking);
    // A tick whose last message still waits (a peer that does not read) or
    // whose last work has not run yet is skipped: a stream queues at most
    // one message.
    if (*ticking || state->Busy()) return;
    *ticking = true;
    workers_->Submit(user, [state, tick, ticking] {
      Resp msg = (*tick)();
      *ticking = false;
      if (!state->Send(std::move(msg))) {
        corelib::log::R.Debugf("send tunnel info failed: {}", "the call has ended");
        state->End(grpc::Status::OK);
      }
    });
  });
}

}  // namespace client::daemon::api
