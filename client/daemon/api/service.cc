#include "client/daemon/api/service.h"

#include <fmt/format.h>
#include <chrono>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/server/server.h"
#include "client/utils/errors.h"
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

namespace {

// What a call holds besides its place among its user's calls, told by its
// request: a file's transfer holds one of its user's transfers; a feedback
// with a log window one of its user's log collections, whose slice may hold
// the call's share of the user's bytes (root's any), and one without a
// transfer; any other call nothing more.
Holds HoldsOf(const google::protobuf::Message& /*request*/) { return Holds::kNothing; }
Holds HoldsOf(const cli::File_UploadReq& /*request*/) { return Holds::kTransfer; }
Holds HoldsOf(const cli::File_DownloadReq& /*request*/) { return Holds::kTransfer; }
Holds HoldsOf(const cli::Feedback_SubmitReq& request) {
  return request.with_log() ? Holds::kLogCollection : Holds::kTransfer;
}
Holds HoldsOf(const cli::Feedback_ReplyReq& request) {
  return request.with_log() ? Holds::kLogCollection : Holds::kTransfer;
}

}  // namespace

struct Service::Binder {
  std::map<std::string, Method, std::less<>>* table;

  template <class Req, class Resp>
  void Unary(const rpc::MethodInfo& info, UnaryHandler<Req, Resp> handler) {
    table->emplace(info.path, unary(info, handler));
  }
  // The tunnel monitor is served a tick at a time, each its own work: a
  // stream that lasts as long as its caller holds no worker between ticks.
  template <class Req, class Resp>
  void ServerStream(const rpc::MethodInfo& info, StreamHandler<Req, Resp> handler) {
    table->emplace(info.path, info.name == "MonitorTunnel" ? ticking(info, handler) : stream(info, handler));
  }
};

// Each method of the schema's table and its handler; a path the table lacks
// is answered UNIMPLEMENTED without a handler.
const std::map<std::string, Service::Method, std::less<>>& Service::methods() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, Method, std::less<>>;
    cli::service::CLI::ForEachMethod<Call>(Binder{t});
    return t;
  }();
  return *table;
}

template <class Req, class Body>
Service::Method Service::parsed(const rpc::MethodInfo& info, bool streaming, Body body) {
  Method m;
  m.info = &info;
  m.start = [body, streaming](Service& s, const rpc::CallPtr& call, const Opened& opened, const std::string& raw) {
    auto request = std::make_shared<Req>();
    if (!request->ParseFromString(raw)) return false;
    auto log = std::make_shared<ApiLog::Entry>(
        s.apiLog_->Start(opened.method->info->name, streaming, UserOf(opened.caller)));
    s.run(call, opened, HoldsOf(*request), std::move(log),
          [&s, body, request, call](const Call& c) { return body(s, c, call, request.get()); });
    return true;
  };
  return m;
}

template <class Req, class Resp>
Service::Method Service::unary(const rpc::MethodInfo& info, UnaryHandler<Req, Resp> handler) {
  Method m = parsed<Req>(info, false, [handler](Service& s, const Call& c, const rpc::CallPtr& call, const Req* request) {
    Resp reply;
    const Status status = (s.*handler)(c, request, &reply);
    // run() finishes the call right after: answer and trailers go together.
    if (status.ok() && !SendMessage(call, reply, true) && !call->Ended()) return AnswerTooLarge(s.limits());
    return status;
  });
  // The file limits the core keeps from the manager's global settings.
  m.inMemory = info.name == "GetFileConfig";
  return m;
}

template <class Req, class Resp>
Service::Method Service::stream(const rpc::MethodInfo& info, StreamHandler<Req, Resp> handler) {
  return parsed<Req>(info, true, [handler](Service& s, const Call& c, const rpc::CallPtr& call, const Req* request) {
    const Send<Resp> send = [&call](const Resp& msg) { return SendMessage(call, msg); };
    return (s.*handler)(c, request, send);
  });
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
  const rpc::MethodInfo& info = *opened->method->info;
  apiLog_->Start(info.name, info.kind == rpc::CallKind::kServerStream, UserOf(opened->caller)).End(status);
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
  if (opened.method->inMemory) {
    // No hand-over to a worker and back: the answer is a copy. The ticket
    // holds its places until it is written.
    const server::CallScope scope(server::CallerClassOf(c.caller), c.stop);
    const Status status = call->Admits(limits_.memoryPerUser / 2) ? job(c) : AnswerTooLarge(limits_);
    log->End(AsAnswered(call, status));
    call->Finish(status);
    return;
  }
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

template <class Req, class Resp>
Service::Method Service::ticking(const rpc::MethodInfo& info, StreamHandler<Req, Resp> handler) {
  Method m;
  m.info = &info;
  m.start = [handler](Service& s, const rpc::CallPtr& call, const Opened& opened, const std::string& raw) {
    auto request = std::make_shared<Req>();
    if (!request->ParseFromString(raw)) return false;
    ApiLog::Entry log = s.apiLog_->Start(opened.method->info->name, true, UserOf(opened.caller));
    Ticket ticket;
    if (std::optional<Status> refused = s.admission_->Hold(opened.caller, Holds::kMonitor, &ticket)) {
      log.End(*refused);
      call->Finish(*refused);
      return true;
    }
    // A monitor ends with OK however it ends: its second line is written
    // when its stream goes.
    auto entry = std::make_shared<ApiLog::Entry>(std::move(log));
    call->Keep(std::shared_ptr<void>(
        ticket.holds.get(), [held = ticket.holds, entry, mine = opened.mine](void*) { entry->End(Status::OK); }));
    // A tick that fails ends the stream with its status; one whose message
    // could not be queued ends it with OK, its caller gone.
    auto tick = std::make_shared<const Tick>([&s, handler, request](const Call& c, const rpc::CallPtr& rpc) {
      bool sent = true;
      const Send<Resp> send = [&sent, &rpc](const Resp& msg) { return sent = sent && SendMessage(rpc, msg); };
      const Status status = (s.*handler)(c, request.get(), send);
      if (!status.ok()) return std::optional<Status>(status);
      if (!sent) {
        corelib::log::R.Debugf("send tunnel info failed: {}", "the call has ended");
        return std::optional<Status>(Status::OK);
      }
      return std::optional<Status>();
    });
    const Call c{opened.caller, call->stop(), ticket.logBytes};
    s.tickAt(c, call, Timers::Clock::now(), std::move(tick), std::make_shared<std::atomic<bool>>(false));
    return true;
  };
  return m;
}

void Service::tickAt(const Call& c, rpc::CallPtr call, Timers::Clock::time_point due, std::shared_ptr<const Tick> tick,
                     std::shared_ptr<std::atomic<bool>> ticking) {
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
    workers_->Submit(UserOf(c.caller), [c, call, tick, ticking] {
      const server::CallScope scope(server::CallerClassOf(c.caller), c.stop);
      const std::optional<Status> end = (*tick)(c, call);
      *ticking = false;
      if (end.has_value()) call->Finish(*end);
    });
  });
}

Status AnswerTooLarge(const Limits& limits) {
  return Status(StatusCode::RESOURCE_EXHAUSTED,
                fmt::format("the answer does not fit in what this user's connections may hold while they wait for "
                            "their answers to be read (at most {} MiB)",
                            limits.memoryPerUser >> 20));
}

Status StatusFromErr(const corelib::Err& err) {
  auto code = corelib::StatusCode(err);
  // UNAVAILABLE on the socket means a daemon that is not there; a core
  // failure that carries it can only be the manager's link.
  if (code == static_cast<int>(StatusCode::UNAVAILABLE)) {
    return Status(static_cast<StatusCode>(client::utils::kStatusInternal), client::utils::ErrNetworkUnreachable.Message());
  }
  if (code.has_value() && *code > 0 && *code <= 16) {
    return Status(static_cast<StatusCode>(*code), err.Message());
  }
  return Status(StatusCode::UNKNOWN, err.Message());
}

}  // namespace client::daemon::api
