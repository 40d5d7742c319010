// File and feedback handlers. A file the caller names is read or created
// with the caller's rights, so a call whose caller is unknown is refused
// before its path is touched. The call's end (cancel, disconnect, server
// stop) ends the core's manager calls and transfers under it.

#include <memory>

#include "client/daemon/api/convert_feedback.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/api/streams.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

namespace {

// The caller as the core's file steps take it: with its pid, so that its
// supplementary groups count too.
std::optional<server::Caller> coreCaller(PeerTable& peers, const grpc::ServerContextBase* context) {
  auto cred = peers.Find(context->peer());
  if (!cred.has_value()) return std::nullopt;
  return server::Caller{cred->uid, cred->gid, cred->pid};
}

template <typename Req>
FeedbackFlow flowOf(const Req& req, bool isReply, std::optional<server::Caller> caller) {
  FeedbackFlow flow;
  flow.isReply = isReply;
  flow.withLog = req.with_log();
  flow.logStart = req.log_start();
  flow.logEnd = req.log_end();
  flow.attachPaths.assign(req.attach_paths().begin(), req.attach_paths().end());
  flow.caller = std::move(caller);
  return flow;
}

FeedbackOps coreOps(server::Server* core, std::stop_token stop, grpc::ServerWriter<cli::Feedback_Progress>* writer) {
  FeedbackOps ops;
  ops.requireLoggedIn = [core] { return core->RequireLoggedIn(); };
  ops.collectLogs = [](std::string_view start, std::string_view end) {
    return server::Server::CollectClientLogs(start, end);
  };
  ops.uploadLog = [core, stop](const std::string& path) { return core->UploadLogFile(stop, path); };
  ops.uploadAttachment = [core, stop](const std::string& path, const server::Caller& caller) {
    return core->UploadFile(stop, path, caller);
  };
  ops.send = [writer](const cli::Feedback_Progress& p) { return writer->Write(p); };
  return ops;
}

}  // namespace

grpc::Status Service::UploadFile(grpc::ServerContext* context, const cli::File_UploadReq* request,
                                 cli::File_Id* reply) {
  const auto caller = coreCaller(peers(), context);
  if (!caller.has_value()) return StatusFromErr(server::NoCallerIdentityError());
  if (core_ == nullptr) return NotImplemented("UploadFile");
  CallStop stop(context);
  return ReplyWith(core_->UploadFile(stop.token(), request->path(), caller), reply, [](const std::string& id) {
    cli::File_Id out;
    out.set_id(id);
    return out;
  });
}

grpc::Status Service::DownloadFile(grpc::ServerContext* context, const cli::File_DownloadReq* request,
                                   cli::File_DownloadRes* reply) {
  const auto caller = coreCaller(peers(), context);
  if (!caller.has_value()) return StatusFromErr(server::NoCallerIdentityError());
  if (core_ == nullptr) return NotImplemented("DownloadFile");
  CallStop stop(context);
  // On a failure only the error goes back, also when the core kept the file
  // (its message names the path then).
  return ReplyWith(core_->DownloadFile(stop.token(), fromProtoModule(request->module()), request->module_id(),
                                       request->file_id(), request->save_path(), request->compressed(), caller),
                   reply, [](const std::string& path) {
                     cli::File_DownloadRes out;
                     out.set_path(path);
                     return out;
                   });
}

grpc::Status Service::GetFileConfig(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                    cli::File_Config* reply) {
  if (core_ == nullptr) return NotImplemented("GetFileConfig");
  *reply = toProtoFileConfig(core_->GetFileConfig());
  return grpc::Status::OK;
}

grpc::Status Service::SubmitFeedback(grpc::ServerContext* context, const cli::Feedback_SubmitReq* request,
                                     grpc::ServerWriter<cli::Feedback_Progress>* writer) {
  if (core_ == nullptr) return NotImplemented("SubmitFeedback");
  CallStop stop(context);
  FeedbackOps ops = coreOps(core_, stop.token(), writer);
  ops.submit = [&](const std::vector<std::string>& logFileIDs, const std::vector<std::string>& attachIDs) {
    return core_->SubmitFeedback(stop.token(), request->type(), request->content(), request->with_log(),
                                 request->log_start(), request->log_end(), request->log_expire_days(), logFileIDs,
                                 attachIDs);
  };
  return ReplyDone(RunFeedback(flowOf(*request, false, coreCaller(peers(), context)), ops));
}

grpc::Status Service::ReplyFeedback(grpc::ServerContext* context, const cli::Feedback_ReplyReq* request,
                                    grpc::ServerWriter<cli::Feedback_Progress>* writer) {
  if (core_ == nullptr) return NotImplemented("ReplyFeedback");
  CallStop stop(context);
  FeedbackOps ops = coreOps(core_, stop.token(), writer);
  ops.submit = [&](const std::vector<std::string>& logFileIDs, const std::vector<std::string>& attachIDs) {
    return core_->ReplyToFeedback(stop.token(), request->id(), request->content(), request->with_log(),
                                  request->log_start(), request->log_end(), request->log_expire_days(), logFileIDs,
                                  attachIDs);
  };
  return ReplyDone(RunFeedback(flowOf(*request, true, coreCaller(peers(), context)), ops));
}

grpc::Status Service::ListFeedbacks(grpc::ServerContext* context, const cli::Empty* /*request*/,
                                    cli::Feedback_List* reply) {
  if (core_ == nullptr) return NotImplemented("ListFeedbacks");
  CallStop stop(context);
  return ReplyWith(core_->ListFeedbacks(stop.token()), reply, toProtoFeedbackList);
}

grpc::Status Service::GetFeedbackById(grpc::ServerContext* context, const cli::Feedback_Id* request,
                                      cli::Feedback* reply) {
  if (core_ == nullptr) return NotImplemented("GetFeedbackById");
  CallStop stop(context);
  return ReplyWith(core_->GetFeedbackById(stop.token(), request->id()), reply, feedbackToCLI);
}

grpc::Status Service::DeleteFeedback(grpc::ServerContext* context, const cli::Feedback_Id* request,
                                     cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("DeleteFeedback");
  CallStop stop(context);
  return ReplyDone(core_->DeleteFeedback(stop.token(), request->id()));
}

}  // namespace client::daemon::api
