#include "client/daemon/api/service.h"

#include <fmt/format.h>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/server/server.h"
#include "corelib/log/log.h"

namespace client::daemon::api {

Service::Service(client::daemon::server::Server* core)
    : core_(core), monitorStatus_([this] { return infoToProtoInfo(client::buildinfo::Version, core_->Info()); }) {}

Service::~Service() { Stop(std::chrono::milliseconds(0)); }

// Each method of the schema and its handler. A method left out is answered
// UNIMPLEMENTED without a handler (a test over the schema notices).
const std::map<std::string, Service::Method, std::less<>>& Service::methods() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, Method, std::less<>>;
    for (const Method& m : {
           unary("Info", &Service::Info),
           unary("GetManagerHistory", &Service::GetManagerHistory),
           unary("SetManagerAddr", &Service::SetManagerAddr),
           unary("GetStats", &Service::GetStats),
           unary("GetMySpace", &Service::GetMySpace),
           unary("ListNetworkAndServiceNodes", &Service::ListNetworkAndServiceNodes),
           unary("SelectNetwork", &Service::SelectNetwork),
           unary("SelectServiceNode", &Service::SelectServiceNode),
           unary("ConnectTunnel", &Service::ConnectTunnel),
           unary("DisconnectTunnel", &Service::DisconnectTunnel),
           ticking("MonitorTunnel", &Service::MonitorTunnel),
           unary("GetUserInfo", &Service::GetUserInfo),
           unary("GetSupportedLoginMethods", &Service::GetSupportedLoginMethods),
           unary("SendVerificationCode", &Service::SendVerificationCode),
           unary("LoginWithPassword", &Service::LoginWithPassword),
           unary("LoginWithVerificationCode", &Service::LoginWithVerificationCode),
           unary("LoginWithApple", &Service::LoginWithApple),
           unary("LoginWithGoogle", &Service::LoginWithGoogle),
           unary("Logout", &Service::Logout),
           unary("LoginMfaSendChallenge", &Service::LoginMfaSendChallenge),
           unary("LoginMfaVerify", &Service::LoginMfaVerify),
           unary("LoginMfaSetupInitiate", &Service::LoginMfaSetupInitiate),
           unary("LoginMfaSetupConfirm", &Service::LoginMfaSetupConfirm),
           unary("AuthEnableUserMfa", &Service::AuthEnableUserMfa),
           unary("AuthDisableUserMfa", &Service::AuthDisableUserMfa),
           unary("AuthGenerateTotpQrCode", &Service::AuthGenerateTotpQrCode),
           unary("AuthBindTotp", &Service::AuthBindTotp),
           unary("AuthUnbindTotp", &Service::AuthUnbindTotp),
           unary("AuthBindEmail", &Service::AuthBindEmail),
           unary("AuthUnbindEmail", &Service::AuthUnbindEmail),
           unary("AuthBindPhone", &Service::AuthBindPhone),
           unary("AuthUnbindPhone", &Service::AuthUnbindPhone),
           unary("AuthUnbindAppleId", &Service::AuthUnbindAppleId),
           unary("AuthUnbindWeChat", &Service::AuthUnbindWeChat),
           unary("AuthUnbindGoogleId", &Service::AuthUnbindGoogleId),
           unary("UserUpdatePassword", &Service::UserUpdatePassword),
           unary("UserRename", &Service::UserRename),
           unary("UploadFile", &Service::UploadFile, Holds::kTransfer),
           unary("DownloadFile", &Service::DownloadFile, Holds::kTransfer),
           unary("GetFileConfig", &Service::GetFileConfig),
           stream("SubmitFeedback", &Service::SubmitFeedback, feedbackHolds<cli::Feedback_SubmitReq>,
                  grpc::Status::CANCELLED),
           stream("ReplyFeedback", &Service::ReplyFeedback, feedbackHolds<cli::Feedback_ReplyReq>,
                  grpc::Status::CANCELLED),
           unary("ListFeedbacks", &Service::ListFeedbacks),
           unary("GetFeedbackById", &Service::GetFeedbackById),
           unary("DeleteFeedback", &Service::DeleteFeedback),
         }) {
      t->emplace("/client.cli.CLI/" + m.name, m);
    }
    return t;
  }();
  return *table;
}

void Service::Start() {
  timers_ = std::make_unique<Timers>();
  apiLog_ = std::make_unique<ApiLog>(limits_.apiLogBurstLines, limits_.apiLogLinesPerSecond, timers_.get());
  admission_ = std::make_unique<Admission>(limits_);
  workers_ = std::make_unique<WorkPool>(limits_.workersAllUsers, limits_.workersPerUser, limits_.workersForRoot);
}

size_t Service::Stop(std::chrono::milliseconds wait) {
  if (timers_ != nullptr) timers_->Stop();
  return workers_ != nullptr ? workers_->Stop(wait) : 0;
}

grpc::ServerGenericBidiReactor* Service::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const auto& table = methods();
  const auto m = table.find(context->method());
  if (m == table.end()) {
    auto* call = new GateCall(ApiLog::Entry(), nullptr, grpc::Status::CANCELLED);
    call->state()->End(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return call;
  }
  const Method& method = m->second;
  const std::optional<server::Caller> caller = callerFromContext(context);
  ApiLog::Entry log = apiLog_->Start(method.name, method.stream, UserOf(caller));
  Ticket ticket;
  const std::optional<grpc::Status> refused = admission_->Admit(caller, &ticket);
  auto held = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      ticket.mine, peers_.OpenCall(context->peer(), limits_.callsPerConnection));
  auto* call = new GateCall(std::move(log), std::move(held), method.cancelled);
  if (refused.has_value()) {
    refuse(call->state(), *refused);
    return call;
  }
  call->ReadRequest(
      [this, &method, caller, mine = std::move(ticket.mine)](std::shared_ptr<GateCall::State> state,
                                                             grpc::ByteBuffer* request) {
        method.start(*this, caller, mine, std::move(state), request);
      },
      timers_.get(), limits_.requestWait);
  return call;
}

void Service::refuse(const std::shared_ptr<GateCall::State>& state, grpc::Status status) {
  if (limits_.refusalDelay.count() <= 0) {
    state->End(std::move(status));
    return;
  }
  timers_->At(Timers::Clock::now() + limits_.refusalDelay, [state, status] { state->End(status); });
}

void Service::run(const std::optional<server::Caller>& caller, std::shared_ptr<void> mine, Holds holds,
                  const std::shared_ptr<GateCall::State>& state, std::function<void(const Call&)> job) {
  Ticket ticket;
  ticket.mine = std::move(mine);
  if (auto refused = admission_->Hold(caller, holds, &ticket)) {
    refuse(state, *refused);
    return;
  }
  Call call{caller, state->stop(), ticket.logBytes};
  // The ticket goes with the job: its places stay taken while the work runs,
  // also after a cancelled call has been answered.
  const bool queued = workers_->Submit(
      UserOf(caller), [call = std::move(call), job = std::move(job), ticket = std::move(ticket)] {
        // A call cancelled while it waited has been answered: no work.
        if (!call.stop.stop_requested()) job(call);
      });
  if (!queued) state->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the daemon is stopping"));
}

Service::Method Service::ticking(std::string name, grpc::Status (Service::*tick)(const Call&, cli::InfoRes*)) {
  Method m;
  m.name = std::move(name);
  m.stream = true;
  // A monitor ends with OK however it ends.
  m.cancelled = grpc::Status::OK;
  m.start = [tick](Service& s, const std::optional<server::Caller>& caller, std::shared_ptr<void> /*mine*/,
                   std::shared_ptr<GateCall::State> state, grpc::ByteBuffer* raw) {
    cli::Empty request;
    if (!decode(raw, &request, *state)) return;
    Ticket ticket;
    if (auto refused = s.admission_->Hold(caller, Holds::kMonitor, &ticket)) {
      s.refuse(state, *refused);
      return;
    }
    state->Keep(ticket.holds);
    const Call call{caller, state->stop(), ticket.logBytes};
    s.tickAt(call, state, Timers::Clock::now(), tick, std::make_shared<std::atomic<bool>>(false));
  };
  return m;
}

void Service::tickAt(const Call& call, std::shared_ptr<GateCall::State> state, Timers::Clock::time_point due,
                     grpc::Status (Service::*tick)(const Call&, cli::InfoRes*),
                     std::shared_ptr<std::atomic<bool>> ticking) {
  timers_->At(due, [this, call, state, tick, ticking] {
    if (state->Ended()) return;
    // Re-armed first: the next tick is due a second after this one, at once
    // when this one's work takes longer.
    tickAt(call, state, Timers::Clock::now() + std::chrono::seconds(1), tick, ticking);
    // A tick whose last message still waits (a peer that does not read) or
    // whose last work has not run yet is skipped: a stream queues at most
    // one message.
    bool idle = false;
    if (state->Busy() || !ticking->compare_exchange_strong(idle, true)) return;
    workers_->Submit(UserOf(call.caller), [this, call, state, tick, ticking] {
      cli::InfoRes msg;
      const grpc::Status status = (this->*tick)(call, &msg);
      *ticking = false;
      if (!status.ok()) {
        state->End(status);
      } else if (!state->Send(msg)) {
        corelib::log::R.Debugf("send tunnel info failed: {}", "the call has ended");
        state->End(grpc::Status::OK);
      }
    });
  });
}

std::optional<server::Caller> Service::callerFromContext(const grpc::CallbackServerContext* context) const {
  if (context == nullptr) return std::nullopt;
  return peers_.Find(context->peer());
}

grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

grpc::Status StatusFromErr(const corelib::Err& err) {
  if (auto code = corelib::StatusCode(err); code.has_value() && *code > 0 && *code <= 16) {
    return grpc::Status(static_cast<grpc::StatusCode>(*code), err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace client::daemon::api
