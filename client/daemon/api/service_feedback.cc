// File and feedback handlers. A file the caller names is read or created
// with the caller's rights, so a call whose caller is unknown is refused
// before its path is touched. The call's end (cancel, disconnect, server
// stop) ends the core's manager calls and transfers under it.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "client/daemon/api/convert_feedback.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/api/streams.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

namespace {

// A template because the submit and reply requests are separate generated types that share these
// accessor names. The flow gets its own copies of the texts and paths, and isReply tells the two
// kinds apart.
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

// The texts of a feedback or a reply that go to the core, bounded.
template <typename Req>
std::optional<Status> tooLongFeedback(const Req& req) {
  // Here the optional itself is returned, since this function's own result is optional; the
  // handlers return *bad instead. An empty result means that the request may go on.
  if (auto bad = TooLong({{"feedback content", req.content(), kMaxContentBytes},
                          {"log start time", req.log_start(), kMaxTimeBytes},
                          {"log end time", req.log_end(), kMaxTimeBytes}})) {
    return bad;
  }
  // Protobuf gives the count as a signed int, hence the cast for the comparison. Exactly
  // kMaxAttachments paths still pass, one more is refused. As the count is checked first, the loop
  // below never walks a longer list.
  if (static_cast<size_t>(req.attach_paths_size()) > kMaxAttachments) {
    return Status(StatusCode::UNKNOWN, fmt::format("too many attachments: {}, at most {}",
                                                               req.attach_paths_size(), kMaxAttachments));
  }
  for (const auto& p : req.attach_paths()) {
    if (auto bad = TooLong({{"attachment path", p, kMaxPathBytes}})) return bad;
  }
  return std::nullopt;
}

// Builds the operations that submitting and replying have in common. It leaves `submit` unset,
// since that is where the two differ, so each handler must set it before RunFeedback.
FeedbackOps coreOps(server::Server* core, const Call& call, const Service::Send<cli::Feedback_Progress>& send) {
  FeedbackOps ops;
  ops.requireLoggedIn = [core] { return core->RequireLoggedIn(); };
  // Collecting the logs is a static function of the core, so the pointer is not captured, only the
  // call's log byte setting.
  ops.collectLogs = [bytes = call.logBytes](std::string_view start, std::string_view end) {
    return server::Server::CollectClientLogs(start, end, bytes);
  };
  // The stop handle is captured by value, so the upload ends with the call. No caller is passed
  // for a log, whereas an attachment, a path the client chose, is uploaded with its caller.
  ops.uploadLog = [core, stop = call.stop](const std::string& path) { return core->UploadLogFile(stop, path); };
  ops.uploadAttachment = [core, stop = call.stop](const std::string& path, const server::Caller& caller) {
    return core->UploadFile(stop, path, caller);
  };
  ops.send = send;
  return ops;
}

}  // namespace

Status CoreService::UploadFile(const Call& call, const cli::File_UploadReq* request, cli::File_Id* reply) {
  // Comes before the path is even measured: without a caller there are no rights to open the file
  // with.
  if (!call.caller.has_value()) return StatusFromErr(server::NoCallerIdentityError());
  if (auto bad = TooLong({{"file path", request->path(), kMaxPathBytes}})) return *bad;
  // The core returns a bare id, so a small lambda wraps it in the reply message in place of a
  // named converter.
  return ReplyWith(core_->UploadFile(call.stop, request->path(), call.caller), reply,
                   [](const std::string& id) {
                     cli::File_Id out;
                     out.set_id(id);
                     return out;
                   });
}

Status CoreService::DownloadFile(const Call& call, const cli::File_DownloadReq* request,
                                   cli::File_DownloadRes* reply) {
  // The save path is written with the caller's rights, so the same refusal applies as for an
  // upload.
  if (!call.caller.has_value()) return StatusFromErr(server::NoCallerIdentityError());
  if (auto bad = TooLong({{"module id", request->module_id(), kMaxIdBytes},
                          {"file id", request->file_id(), kMaxIdBytes},
                          {"save path", request->save_path(), kMaxPathBytes}})) {
    return *bad;
  }
  // On a failure only the error goes back, also when the core kept the
  // file (its message names the path then).
  return ReplyWith(core_->DownloadFile(call.stop, fromProtoModule(request->module()), request->module_id(),
                                       request->file_id(), request->save_path(), request->compressed(),
                                       call.caller),
                   reply, [](const std::string& path) {
                     cli::File_DownloadRes out;
                     out.set_path(path);
                     return out;
                   });
}

// The core hands over the configuration itself, not a result that may be an error, so this handler
// has no failure to report.
Status CoreService::GetFileConfig(const Call& /*call*/, const cli::Empty* /*request*/, cli::File_Config* reply) {
  *reply = toProtoFileConfig(core_->GetFileConfig());
  return Status::OK;
}

Status CoreService::SubmitFeedback(const Call& call, const cli::Feedback_SubmitReq* request,
                                     const Send<cli::Feedback_Progress>& send) {
  if (auto bad = tooLongFeedback(*request)) return *bad;
  FeedbackOps ops = coreOps(core_, call, send);
  // Captures by reference, which holds only because RunFeedback is called below, while this frame
  // with its request and call is still alive. The ids are those of the uploaded logs and
  // attachments.
  ops.submit = [&](const std::vector<std::string>& logFileIDs, const std::vector<std::string>& attachIDs) {
    return core_->SubmitFeedback(call.stop, request->type(), request->content(), request->with_log(),
                                 request->log_start(), request->log_end(), request->log_expire_days(),
                                 logFileIDs, attachIDs);
  };
  // The caller may be absent and is handed on as an optional. The `uploadAttachment` operation
  // takes a real Caller, so the flow must have one before it uploads an attachment.
  return ReplyDone(RunFeedback(flowOf(*request, false, call.caller), ops));
}

Status CoreService::ReplyFeedback(const Call& call, const cli::Feedback_ReplyReq* request,
                                    const Send<cli::Feedback_Progress>& send) {
  // The id is bounded on its own because tooLongFeedback covers just the fields that both requests
  // share.
  if (auto bad = TooLong({{"feedback id", request->id(), kMaxIdBytes}})) return *bad;
  if (auto bad = tooLongFeedback(*request)) return *bad;
  FeedbackOps ops = coreOps(core_, call, send);
  // Differs from the submit operation in passing the id of the feedback being answered where that
  // one passes a type.
  ops.submit = [&](const std::vector<std::string>& logFileIDs, const std::vector<std::string>& attachIDs) {
    return core_->ReplyToFeedback(call.stop, request->id(), request->content(), request->with_log(),
                                  request->log_start(), request->log_end(), request->log_expire_days(),
                                  logFileIDs, attachIDs);
  };
  return ReplyDone(RunFeedback(flowOf(*request, true, call.caller), ops));
}

Status CoreService::ListFeedbacks(const Call& call, const cli::Empty* /*request*/, cli::Feedback_List* reply) {
  // Written out without ReplyWith so that the list can be moved into the converter. The error
  // check must come before *list is read.
  auto list = core_->ListFeedbacks(call.stop);
  if (!list.has_value()) return StatusFromErr(list.error());
  *reply = toProtoFeedbackList(std::move(*list));
  return Status::OK;
}

Status CoreService::GetFeedbackById(const Call& call, const cli::Feedback_Id* request, cli::Feedback* reply) {
  if (auto bad = TooLong({{"feedback id", request->id(), kMaxIdBytes}})) return *bad;
  return ReplyWith(core_->GetFeedbackById(call.stop, request->id()), reply, feedbackToCLI);
}

// Passes the call's stop like the other manager calls here, so an abandoned delete does not keep
// waiting. A stop does not tell whether the manager had already deleted it.
Status CoreService::DeleteFeedback(const Call& call, const cli::Feedback_Id* request, cli::Empty* /*reply*/) {
  if (auto bad = TooLong({{"feedback id", request->id(), kMaxIdBytes}})) return *bad;
  return ReplyDone(core_->DeleteFeedback(call.stop, request->id()));
}

}  // namespace client::daemon::api
