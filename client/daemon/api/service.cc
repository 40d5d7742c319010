#include "client/daemon/api/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

Service::Service(client::daemon::server::Server* core)
    : core_(core), monitorStatus_([this] { return infoToProtoInfo(client::buildinfo::Version, core_->Info()); }) {}

grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

grpc::Status StatusFromErr(const corelib::Err& err) {
  if (auto code = corelib::StatusCode(err); code.has_value() && *code > 0 && *code <= 16) {
    return grpc::Status(static_cast<grpc::StatusCode>(*code), err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

Caller Service::callerFromContext(const grpc::ServerContextBase* context) const {
  if (context == nullptr) return {};
  auto cred = peers_.Find(context->peer());
  if (!cred.has_value()) return {};
  return Caller{cred->uid, cred->gid, true};
}

std::optional<uint32_t> Service::userOf(const grpc::ServerContextBase* context) const {
  const Caller c = callerFromContext(context);
  if (!c.ok) return std::nullopt;
  return c.uid;
}

bool Service::WaitCancelled(grpc::ServerContext* context, std::chrono::milliseconds timeout) {
  // The synchronous API has no cancellation callback; a short poll is cheap
  // next to what these handlers wait for.
  constexpr auto kStep = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!context->IsCancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
  }
  return true;
}

}  // namespace client::daemon::api
