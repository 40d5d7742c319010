#include "client/daemon/api/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/convert_status.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

namespace {

int MethodIndex(std::string_view name) {
  const auto* service = cli::Empty::descriptor()->file()->FindServiceByName("CLI");
  const auto* method = service->FindMethodByName(std::string(name));
  return method->index();
}

}  // namespace

// gRPC reads a unary or server-streaming request before any thread sees the
// call: a stream that sends its headers and never a message would wait in
// gRPC's core for good, uncounted, and keep its connection from ever being
// idle. Served as streams, every call reaches a handler thread with its
// headers, is counted there and reset when its request does not follow.
template <class Req, class Resp>
void Service::serveUnary(std::string_view name,
                         grpc::Status (Service::*handler)(grpc::ServerContext*, const Req*, Resp*)) {
  MarkMethodStreamed(MethodIndex(name), new grpc::internal::StreamedUnaryHandler<grpc::ByteBuffer, Resp>(
                                            [this, handler](grpc::ServerContext* context,
                                                            grpc::ServerUnaryStreamer<grpc::ByteBuffer, Resp>* stream) {
                                              CallGate::Places places;
                                              Req request;
                                              auto read = [stream](grpc::ByteBuffer* b) { return stream->Read(b); };
                                              if (auto refused = beginCall(context, read, &request, &places)) {
                                                return *refused;
                                              }
                                              Resp reply;
                                              const grpc::Status status = (this->*handler)(context, &request, &reply);
                                              if (status.ok()) stream->Write(reply);
                                              return status;
                                            }));
}

template <class Req, class Resp>
void Service::serveStream(std::string_view name,
                          grpc::Status (Service::*handler)(grpc::ServerContext*, const Req*, Writer<Resp>*)) {
  MarkMethodStreamed(MethodIndex(name), new grpc::internal::SplitServerStreamingHandler<grpc::ByteBuffer, Resp>(
                                            [this, handler](grpc::ServerContext* context,
                                                            grpc::ServerSplitStreamer<grpc::ByteBuffer, Resp>* stream) {
                                              CallGate::Places places;
                                              Req request;
                                              auto read = [stream](grpc::ByteBuffer* b) { return stream->Read(b); };
                                              if (auto refused = beginCall(context, read, &request, &places)) {
                                                return *refused;
                                              }
                                              return (this->*handler)(context, &request, stream);
                                            }));
}

Service::Service(client::daemon::server::Server* core)
    : core_(core), monitorStatus_([this] { return infoToProtoInfo(client::buildinfo::Version, core_->Info()); }) {
  serveUnary("Info", &Service::Info);
  serveUnary("GetManagerHistory", &Service::GetManagerHistory);
  serveUnary("SetManagerAddr", &Service::SetManagerAddr);
  serveUnary("GetStats", &Service::GetStats);
  serveUnary("GetUserInfo", &Service::GetUserInfo);
  serveUnary("GetSupportedLoginMethods", &Service::GetSupportedLoginMethods);
  serveUnary("SendVerificationCode", &Service::SendVerificationCode);
  serveUnary("LoginWithPassword", &Service::LoginWithPassword);
  serveUnary("LoginWithVerificationCode", &Service::LoginWithVerificationCode);
  serveUnary("LoginWithApple", &Service::LoginWithApple);
  serveUnary("LoginWithGoogle", &Service::LoginWithGoogle);
  serveUnary("Logout", &Service::Logout);
  serveUnary("LoginMfaSendChallenge", &Service::LoginMfaSendChallenge);
  serveUnary("LoginMfaVerify", &Service::LoginMfaVerify);
  serveUnary("LoginMfaSetupInitiate", &Service::LoginMfaSetupInitiate);
  serveUnary("LoginMfaSetupConfirm", &Service::LoginMfaSetupConfirm);
  serveUnary("AuthEnableUserMfa", &Service::AuthEnableUserMfa);
  serveUnary("AuthDisableUserMfa", &Service::AuthDisableUserMfa);
  serveUnary("AuthGenerateTotpQrCode", &Service::AuthGenerateTotpQrCode);
  serveUnary("AuthBindTotp", &Service::AuthBindTotp);
  serveUnary("AuthUnbindTotp", &Service::AuthUnbindTotp);
  serveUnary("AuthBindEmail", &Service::AuthBindEmail);
  serveUnary("AuthUnbindEmail", &Service::AuthUnbindEmail);
  serveUnary("AuthBindPhone", &Service::AuthBindPhone);
  serveUnary("AuthUnbindPhone", &Service::AuthUnbindPhone);
  serveUnary("AuthUnbindAppleId", &Service::AuthUnbindAppleId);
  serveUnary("AuthUnbindWeChat", &Service::AuthUnbindWeChat);
  serveUnary("AuthUnbindGoogleId", &Service::AuthUnbindGoogleId);
  serveUnary("UserUpdatePassword", &Service::UserUpdatePassword);
  serveUnary("UserRename", &Service::UserRename);
  serveUnary("GetMySpace", &Service::GetMySpace);
  serveUnary("ListNetworkAndServiceNodes", &Service::ListNetworkAndServiceNodes);
  serveUnary("SelectNetwork", &Service::SelectNetwork);
  serveUnary("SelectServiceNode", &Service::SelectServiceNode);
  serveUnary("ConnectTunnel", &Service::ConnectTunnel);
  serveUnary("DisconnectTunnel", &Service::DisconnectTunnel);
  serveStream("MonitorTunnel", &Service::MonitorTunnel);
  serveUnary("UploadFile", &Service::UploadFile);
  serveUnary("DownloadFile", &Service::DownloadFile);
  serveUnary("GetFileConfig", &Service::GetFileConfig);
  serveStream("SubmitFeedback", &Service::SubmitFeedback);
  serveStream("ReplyFeedback", &Service::ReplyFeedback);
  serveUnary("ListFeedbacks", &Service::ListFeedbacks);
  serveUnary("GetFeedbackById", &Service::GetFeedbackById);
  serveUnary("DeleteFeedback", &Service::DeleteFeedback);
}

std::optional<grpc::Status> Service::beginCall(grpc::ServerContext* context,
                                               const std::function<bool(grpc::ByteBuffer*)>& read,
                                               google::protobuf::MessageLite* request, CallGate::Places* places) {
  // Counted before anything waits, the request's arrival included.
  if (auto refused = calls_.Admit(userOf(context), limits_, places)) return refused;
  grpc::ByteBuffer raw;
  if (!requestWatch_.Read(context, limits_.requestWait, [&] { return read(&raw); })) {
    if (context->IsCancelled()) return grpc::Status::CANCELLED;
    return grpc::Status(grpc::StatusCode::INTERNAL, "the call ended without its request");
  }
  // As gRPC decodes a request itself, with its errors.
  const grpc::Status decoded = grpc::SerializationTraits<google::protobuf::MessageLite>::Deserialize(&raw, request);
  if (!decoded.ok()) return decoded;
  return std::nullopt;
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

Caller Service::callerFromContext(const grpc::ServerContextBase* context) const {
  if (context == nullptr) return {};
  auto cred = peers_.Find(context->peer());
  if (!cred.has_value()) return {};
  return Caller{cred->uid, cred->gid, true};
}

std::optional<uint32_t> Service::userOf(const grpc::ServerContextBase* context) const {
  if (context == nullptr) return std::nullopt;
  return peers_.FindUser(context->peer());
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
