#include "client/daemon/api/service.h"

#include <fmt/format.h>
#include <chrono>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/server/server.h"
#include "corelib/log/log.h"

namespace client::daemon::api {

namespace rpc = corelib::rpc;

Service::Service() = default;

Service::~Service() { Stop(std::chrono::milliseconds(0)); }

CoreService::CoreService(client::daemon::server::Server* core)
    : core_(core), monitorStatus_([this] {
        // One read serves every open monitor: it runs as the daemon's own,
        // not with the priority and stop of whichever stream's tick began
        // it (a cancelled stream would cut the others' status short).
        const server::CallScope scope(server::CallerClass::Root(), {});
        return infoToProtoInfo(client::buildinfo::Version, core_->Info());
      }) {}

// Each method of the schema and its handler. A method left out is answered
// UNIMPLEMENTED without a handler, like any unknown path (a test over the
// schema notices).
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
           stream("SubmitFeedback", &Service::SubmitFeedback, feedbackHolds<cli::Feedback_SubmitReq>),
           stream("ReplyFeedback", &Service::ReplyFeedback, feedbackHolds<cli::Feedback_ReplyReq>),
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
  peers_ = std::make_unique<PeerTable>(limits_.memoryPerUser, limits_.memoryAllUsers);
}

size_t Service::Stop(std::chrono::milliseconds wait) {
  if (timers_ != nullptr) timers_->Stop();
  return workers_ != nullptr ? workers_->Stop(wait) : 0;
}

std::optional<server::Caller> Service::callerFromContext(const rpc::Call& call) {
  const auto* peer = static_cast<const Peer*>(call.peer().get());
  return peer != nullptr ? peer->cred : std::nullopt;
}

std::optional<Status> Service::Open(const rpc::CallPtr& call) {
  const std::optional<server::Caller> caller = callerFromContext(*call);
  // An unknown method is counted like any call: a flood of them meets the
  // same bound, and none is held.
  Ticket ticket;
  if (std::optional<Status> refused = admission_->Admit(caller, &ticket)) return refused;
  const auto& table = methods();
  const auto m = table.find(call->method());
  if (m == table.end()) return Status(StatusCode::UNIMPLEMENTED, "");
  call->SetOpened(std::make_shared<Opened>(Opened{&m->second, caller, std::move(ticket.mine)}));
  return std::nullopt;
}

void Service::Request(const rpc::CallPtr& call, std::string message) {
  const auto* opened = static_cast<const Opened*>(call->opened().get());
  if (opened == nullptr) return;
  // A request that does not decode reaches no handler and leaves no line.
  if (!opened->method->start(*this, call, *opened, message)) {
    call->Finish(Status(StatusCode::INTERNAL, "grpc: error unmarshalling request"));
  }
}

void Service::Rejected(const rpc::CallPtr& call, const Status& status) {
  // A request past the size bound is the caller's to know of; a call that
  // ended without its request never began.
  if (status.error_code() != StatusCode::RESOURCE_EXHAUSTED) return;
  const auto* opened = static_cast<const Opened*>(call->opened().get());
  if (opened == nullptr) return;
  apiLog_->Start(opened->method->name, opened->method->stream, UserOf(opened->caller)).End(status);
}

namespace {

// What the API log says of a call: what its caller got. A call the server
// ended at its deadline was answered DEADLINE_EXCEEDED, whatever its work
// returned once its stop came.
Status AsAnswered(const rpc::CallPtr& call, Status status) {
  std::optional<Status> answer = call->Answer();
  if (answer.has_value() && answer->error_code() == StatusCode::DEADLINE_EXCEEDED) return *answer;
  return status;
}

}  // namespace

void Service::run(const rpc::CallPtr& call, const Opened& opened, Holds holds, std::shared_ptr<ApiLog::Entry> log,
                  std::function<Status(const Call&)> job) {
  Ticket ticket;
  ticket.mine = opened.mine;
  if (std::optional<Status> refused = admission_->Hold(opened.caller, holds, &ticket)) {
    log->End(*refused);
    call->Finish(*refused);
    return;
  }
  Call c{opened.caller, call->stop(), ticket.logBytes};
  // The ticket goes with the job: its places stay taken while the work runs,
  // also after a cancelled call has been answered.
  const bool queued = workers_->Submit(
      UserOf(opened.caller),
      [c = std::move(c), job = std::move(job), ticket = std::move(ticket), log, call, limits = limits_] {
        // The core hands its lock to root first, and ends a manager call or
        // dial under a call whose stop has come.
        const server::CallScope scope(server::CallerClassOf(c.caller), c.stop);
        // A call that ended while it waited has been answered: no work.
        if (c.stop.stop_requested()) {
          log->End(AsAnswered(call, Status(StatusCode::CANCELLED, "the call ended before its work began")));
          return;
        }
        // A user whose answers already fill half its share while they wait
        // for their peer gets no more work done until they are read: each
        // answer costs its memory while it is built, before it can be
        // counted.
        const Status status = call->Admits(limits.memoryPerUser / 2) ? job(c) : AnswerTooLarge(limits);
        log->End(AsAnswered(call, status));
        call->Finish(status);
      });
  if (!queued) {
    const Status stopping(StatusCode::UNAVAILABLE, "the daemon is stopping");
    log->End(stopping);
    call->Finish(stopping);
  }
}

Service::Method Service::ticking(std::string name, Status (Service::*tick)(const Call&, cli::InfoRes*)) {
  Method m;
  m.name = std::move(name);
  m.stream = true;
  m.start = [tick](Service& s, const rpc::CallPtr& call, const Opened& opened, const std::string& raw) {
    cli::Empty request;
    if (!request.ParseFromString(raw)) return false;
    ApiLog::Entry log = s.apiLog_->Start(opened.method->name, true, UserOf(opened.caller));
    Ticket ticket;
    if (std::optional<Status> refused = s.admission_->Hold(opened.caller, Holds::kMonitor, &ticket)) {
      log.End(*refused);
      call->Finish(*refused);
      return true;
    }
    // A monitor ends with OK however it ends: its second line is written
    // when its stream goes.
    auto entry = std::make_shared<ApiLog::Entry>(std::move(log));
    call->Keep(std::shared_ptr<void>(ticket.holds.get(), [held = ticket.holds, entry, mine = opened.mine](void*) {
      entry->End(Status::OK);
    }));
    const Call c{opened.caller, call->stop(), ticket.logBytes};
    s.tickAt(c, call, Timers::Clock::now(), tick, std::make_shared<std::atomic<bool>>(false));
    return true;
  };
  return m;
}

void Service::tickAt(const Call& c, rpc::CallPtr call, Timers::Clock::time_point due,
                     Status (Service::*tick)(const Call&, cli::InfoRes*), std::shared_ptr<std::atomic<bool>> ticking) {
  timers_->At(due, [this, c, call, tick, ticking] {
    if (call->Ended()) return;
    // Re-armed first: the next tick is due a second after this one, at once
    // when this one's work takes longer.
    tickAt(c, call, Timers::Clock::now() + std::chrono::seconds(1), tick, ticking);
    // A tick whose last message still waits (a peer that does not read) or
    // whose last work has not run yet is skipped: a stream queues at most
    // one message.
    bool idle = false;
    if (call->Busy() || !ticking->compare_exchange_strong(idle, true)) return;
    workers_->Submit(UserOf(c.caller), [this, c, call, tick, ticking] {
      cli::InfoRes msg;
      const server::CallScope scope(server::CallerClassOf(c.caller), c.stop);
      const Status status = (this->*tick)(c, &msg);
      *ticking = false;
      if (!status.ok()) {
        call->Finish(status);
      } else if (!SendMessage(call, msg)) {
        corelib::log::R.Debugf("send tunnel info failed: {}", "the call has ended");
        call->Finish(Status::OK);
      }
    });
  });
}

Status Service::Info(const Call& /*call*/, const cli::Empty* /*request*/, cli::InfoRes* /*reply*/) { return NotImplemented("Info"); }
Status Service::GetManagerHistory(const Call& /*call*/, const cli::Empty* /*request*/, cli::ManagerAddrHistory* /*reply*/) { return NotImplemented("GetManagerHistory"); }
Status Service::SetManagerAddr(const Call& /*call*/, const cli::ManagerAddr* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("SetManagerAddr"); }
Status Service::GetStats(const Call& /*call*/, const cli::Empty* /*request*/, cli::Stats* /*reply*/) { return NotImplemented("GetStats"); }
Status Service::GetMySpace(const Call& /*call*/, const cli::Empty* /*request*/, cli::Space_List* /*reply*/) { return NotImplemented("GetMySpace"); }
Status Service::ListNetworkAndServiceNodes(const Call& /*call*/, const cli::Empty* /*request*/, cli::NetworkServiceNode_List* /*reply*/) { return NotImplemented("ListNetworkAndServiceNodes"); }
Status Service::SelectNetwork(const Call& /*call*/, const cli::Network_Name* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("SelectNetwork"); }
Status Service::SelectServiceNode(const Call& /*call*/, const cli::ServiceNode_Name* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("SelectServiceNode"); }
Status Service::ConnectTunnel(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("ConnectTunnel"); }
Status Service::DisconnectTunnel(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("DisconnectTunnel"); }
Status Service::MonitorTunnel(const Call& /*call*/, cli::InfoRes* /*tick*/) { return NotImplemented("MonitorTunnel"); }
Status Service::GetUserInfo(const Call& /*call*/, const cli::Empty* /*request*/, cli::User_Info* /*reply*/) { return NotImplemented("GetUserInfo"); }
Status Service::GetSupportedLoginMethods(const Call& /*call*/, const cli::Empty* /*request*/, cli::Login_Methods* /*reply*/) { return NotImplemented("GetSupportedLoginMethods"); }
Status Service::SendVerificationCode(const Call& /*call*/, const cli::VerificationCode_Req* /*request*/, cli::VerificationCode_Res* /*reply*/) { return NotImplemented("SendVerificationCode"); }
Status Service::LoginWithPassword(const Call& /*call*/, const cli::Login_PasswordReq* /*request*/, cli::Login_Res* /*reply*/) { return NotImplemented("LoginWithPassword"); }
Status Service::LoginWithVerificationCode(const Call& /*call*/, const cli::Login_VerificationCodeReq* /*request*/, cli::Login_Res* /*reply*/) { return NotImplemented("LoginWithVerificationCode"); }
Status Service::LoginWithApple(const Call& /*call*/, const cli::Login_IdToken* /*request*/, cli::Login_Res* /*reply*/) { return NotImplemented("LoginWithApple"); }
Status Service::LoginWithGoogle(const Call& /*call*/, const cli::Login_IdToken* /*request*/, cli::Login_Res* /*reply*/) { return NotImplemented("LoginWithGoogle"); }
Status Service::Logout(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("Logout"); }
Status Service::LoginMfaSendChallenge(const Call& /*call*/, const cli::Login_MfaSendChallengeReq* /*request*/, cli::VerificationCode_Res* /*reply*/) { return NotImplemented("LoginMfaSendChallenge"); }
Status Service::LoginMfaVerify(const Call& /*call*/, const cli::Login_MfaReq* /*request*/, cli::Login_Res* /*reply*/) { return NotImplemented("LoginMfaVerify"); }
Status Service::LoginMfaSetupInitiate(const Call& /*call*/, const cli::Login_MfaSetupInitReq* /*request*/, cli::Login_MfaSetupInit* /*reply*/) { return NotImplemented("LoginMfaSetupInitiate"); }
Status Service::LoginMfaSetupConfirm(const Call& /*call*/, const cli::Login_MfaReq* /*request*/, cli::Login_Res* /*reply*/) { return NotImplemented("LoginMfaSetupConfirm"); }
Status Service::AuthEnableUserMfa(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthEnableUserMfa"); }
Status Service::AuthDisableUserMfa(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthDisableUserMfa"); }
Status Service::AuthGenerateTotpQrCode(const Call& /*call*/, const cli::Login_TOTPGenerate* /*request*/, cli::Login_TotpQrCode* /*reply*/) { return NotImplemented("AuthGenerateTotpQrCode"); }
Status Service::AuthBindTotp(const Call& /*call*/, const cli::Login_Code* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthBindTotp"); }
Status Service::AuthUnbindTotp(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthUnbindTotp"); }
Status Service::AuthBindEmail(const Call& /*call*/, const cli::Login_BindEmail* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthBindEmail"); }
Status Service::AuthUnbindEmail(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthUnbindEmail"); }
Status Service::AuthBindPhone(const Call& /*call*/, const cli::Login_BindPhone* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthBindPhone"); }
Status Service::AuthUnbindPhone(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthUnbindPhone"); }
Status Service::AuthUnbindAppleId(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthUnbindAppleId"); }
Status Service::AuthUnbindWeChat(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthUnbindWeChat"); }
Status Service::AuthUnbindGoogleId(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("AuthUnbindGoogleId"); }
Status Service::UserUpdatePassword(const Call& /*call*/, const cli::User_UpdatePassword* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("UserUpdatePassword"); }
Status Service::UserRename(const Call& /*call*/, const cli::User_RenameRequest* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("UserRename"); }
Status Service::UploadFile(const Call& /*call*/, const cli::File_UploadReq* /*request*/, cli::File_Id* /*reply*/) { return NotImplemented("UploadFile"); }
Status Service::DownloadFile(const Call& /*call*/, const cli::File_DownloadReq* /*request*/, cli::File_DownloadRes* /*reply*/) { return NotImplemented("DownloadFile"); }
Status Service::GetFileConfig(const Call& /*call*/, const cli::Empty* /*request*/, cli::File_Config* /*reply*/) { return NotImplemented("GetFileConfig"); }
Status Service::SubmitFeedback(const Call& /*call*/, const cli::Feedback_SubmitReq* /*request*/, const Send<cli::Feedback_Progress>& /*send*/) { return NotImplemented("SubmitFeedback"); }
Status Service::ReplyFeedback(const Call& /*call*/, const cli::Feedback_ReplyReq* /*request*/, const Send<cli::Feedback_Progress>& /*send*/) { return NotImplemented("ReplyFeedback"); }
Status Service::ListFeedbacks(const Call& /*call*/, const cli::Empty* /*request*/, cli::Feedback_List* /*reply*/) { return NotImplemented("ListFeedbacks"); }
Status Service::GetFeedbackById(const Call& /*call*/, const cli::Feedback_Id* /*request*/, cli::Feedback* /*reply*/) { return NotImplemented("GetFeedbackById"); }
Status Service::DeleteFeedback(const Call& /*call*/, const cli::Feedback_Id* /*request*/, cli::Empty* /*reply*/) { return NotImplemented("DeleteFeedback"); }

Status AnswerTooLarge(const Limits& limits) {
  return Status(StatusCode::RESOURCE_EXHAUSTED,
                fmt::format("the answer does not fit in what this user's connections may hold while they wait for "
                            "their answers to be read (at most {} MiB)",
                            limits.memoryPerUser >> 20));
}

Status NotImplemented(std::string_view method) {
  return Status(StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

Status StatusFromErr(const corelib::Err& err) {
  if (auto code = corelib::StatusCode(err); code.has_value() && *code > 0 && *code <= 16) {
    return Status(static_cast<StatusCode>(*code), err.Message());
  }
  return Status(StatusCode::UNKNOWN, err.Message());
}

}  // namespace client::daemon::api
