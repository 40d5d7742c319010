#include "client/daemon/api/service.h"

#include <fmt/format.h>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

Service::Service(client::daemon::server::Server* core)
    : core_(core), monitorStatus_([this] { return infoToProtoInfo(client::buildinfo::Version, core_->Info()); }) {}

Service::~Service() { Stop(std::chrono::milliseconds(0)); }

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

Service::Admitted Service::admit(std::string_view name, bool stream, grpc::CallbackServerContext* context,
                                 Holds holds) {
  Admitted a;
  a.caller = callerFromContext(context);
  a.log = apiLog_->Start(name, stream, UserOf(a.caller));
  a.refused = admission_->Admit(a.caller, holds, &a.ticket);
  a.held = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      a.ticket.mine, peers_.OpenCall(context->peer(), limits_.callsPerConnection));
  return a;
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
