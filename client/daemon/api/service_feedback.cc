// File and feedback handlers. A file the caller names is read or created
// with the caller's rights, so a call whose caller is unknown is refused
// before its path is touched. The call's end (cancel, disconnect, server
// stop) ends the core's manager calls and transfers under it.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "client/daemon/api/convert_feedback.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/api/streams.h"
#include "client/daemon/server/collect_log.h"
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

// The texts of a feedback or a reply that go to the core, bounded.
template <typename Req>
std::optional<grpc::Status> tooLongFeedback(const Req& req) {
  if (auto bad = TooLong({{"feedback content", req.content(), kMaxContentBytes},
                          {"log start time", req.log_start(), kMaxTimeBytes},
                          {"log end time", req.log_end(), kMaxTimeBytes}})) {
    return bad;
  }
  if (static_cast<size_t>(req.attach_paths_size()) > kMaxAttachments) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, fmt::format("too many attachments: {}, at most {}",
                                                               req.attach_paths_size(), kMaxAttachments));
  }
  for (const auto& p : req.attach_paths()) {
    if (auto bad = TooLong({{"attachment path", p, kMaxPathBytes}})) return bad;
  }
  return std::nullopt;
}

// A log slice of `user`'s counts against its bounds until the slice is
// removed: a few at a time, each of a share of the user's bytes, so that no
// user fills the temporary folder while the manager takes the uploads slowly.
corelib::Result<server::CollectedLogs> collectCounted(UserSlots& slots, const Limits& limits,
                                                      std::optional<uint32_t> user, std::string_view start,
                                                      std::string_view end) {
  UserSlots::Slot slot = slots.Acquire(user, limits.logCollectionsPerUser);
  if (slot == nullptr) {
    return corelib::Fail(corelib::Errorf(
        "too many feedback log collections of this user at once (at most {}); wait for one to end",
        limits.logCollectionsPerUser));
  }
  const int64_t share =
      limits.logBytesPerUser / static_cast<int64_t>(std::max<size_t>(limits.logCollectionsPerUser, 1));
  auto logs = server::CollectLogs(server::RuntimeLogPath(), server::TempRoot(), start, end, share);
  if (logs.has_value()) logs->Hold(std::move(slot));
  return logs;
}

FeedbackOps coreOps(server::Server* core, std::stop_token stop, Service::Writer<cli::Feedback_Progress>* writer,
                    std::function<corelib::Result<server::CollectedLogs>(std::string_view, std::string_view)> collect) {
  FeedbackOps ops;
  ops.requireLoggedIn = [core] { return core->RequireLoggedIn(); };
  ops.collectLogs = std::move(collect);
  ops.uploadLog = [core, stop](const std::string& path) { return core->UploadLogFile(stop, path); };
  ops.uploadAttachment = [core, stop](const std::string& path, const server::Caller& caller) {
    return core->UploadFile(stop, path, caller);
  };
  ops.send = [writer](const cli::Feedback_Progress& p) { return writer->Write(p); };
  return ops;
}

}  // namespace

std::optional<grpc::Status> Service::takeTransfer(const grpc::ServerContextBase* context, UserSlots::Slot* slot) {
  const std::optional<uint32_t> user = userOf(context);
  if (user == 0u) return std::nullopt;
  *slot = transfers_.Acquire(user, limits_.transfersPerUser);
  if (*slot != nullptr) return std::nullopt;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("too many uploads, downloads and feedback streams of this user at once (at most {})",
                                  limits_.transfersPerUser));
}

grpc::Status Service::UploadFile(grpc::ServerContext* context, const cli::File_UploadReq* request,
                                 cli::File_Id* reply) {
  const auto caller = coreCaller(peers(), context);
  if (!caller.has_value()) return StatusFromErr(server::NoCallerIdentityError());
  if (core_ == nullptr) return NotImplemented("UploadFile");
  if (auto bad = TooLong({{"file path", request->path(), kMaxPathBytes}})) return *bad;
  UserSlots::Slot slot;
  if (auto busy = takeTransfer(context, &slot)) return *busy;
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
  if (auto bad = TooLong({{"module id", request->module_id(), kMaxIdBytes},
                          {"file id", request->file_id(), kMaxIdBytes},
                          {"save path", request->save_path(), kMaxPathBytes}})) {
    return *bad;
  }
  UserSlots::Slot slot;
  if (auto busy = takeTransfer(context, &slot)) return *busy;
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
                                     Writer<cli::Feedback_Progress>* writer) {
  if (core_ == nullptr) return NotImplemented("SubmitFeedback");
  if (auto bad = tooLongFeedback(*request)) return *bad;
  // One with a log window is bounded by the log collections.
  UserSlots::Slot slot;
  if (!request->with_log()) {
    if (auto busy = takeTransfer(context, &slot)) return *busy;
  }
  CallStop stop(context);
  FeedbackOps ops = coreOps(core_, stop.token(), writer, [this, user = userOf(context)](auto start, auto end) {
    return collectCounted(logCollections_, limits_, user, start, end);
  });
  ops.submit = [&](const std::vector<std::string>& logFileIDs, const std::vector<std::string>& attachIDs) {
    return core_->SubmitFeedback(stop.token(), request->type(), request->content(), request->with_log(),
                                 request->log_start(), request->log_end(), request->log_expire_days(), logFileIDs,
                                 attachIDs);
  };
  return ReplyDone(RunFeedback(flowOf(*request, false, coreCaller(peers(), context)), ops));
}

grpc::Status Service::ReplyFeedback(grpc::ServerContext* context, const cli::Feedback_ReplyReq* request,
                                    Writer<cli::Feedback_Progress>* writer) {
  if (core_ == nullptr) return NotImplemented("ReplyFeedback");
  if (auto bad = TooLong({{"feedback id", request->id(), kMaxIdBytes}})) return *bad;
  if (auto bad = tooLongFeedback(*request)) return *bad;
  // One with a log window is bounded by the log collections.
  UserSlots::Slot slot;
  if (!request->with_log()) {
    if (auto busy = takeTransfer(context, &slot)) return *busy;
  }
  CallStop stop(context);
  FeedbackOps ops = coreOps(core_, stop.token(), writer, [this, user = userOf(context)](auto start, auto end) {
    return collectCounted(logCollections_, limits_, user, start, end);
  });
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
  if (auto bad = TooLong({{"feedback id", request->id(), kMaxIdBytes}})) return *bad;
  CallStop stop(context);
  return ReplyWith(core_->GetFeedbackById(stop.token(), request->id()), reply, feedbackToCLI);
}

grpc::Status Service::DeleteFeedback(grpc::ServerContext* context, const cli::Feedback_Id* request,
                                     cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("DeleteFeedback");
  if (auto bad = TooLong({{"feedback id", request->id(), kMaxIdBytes}})) return *bad;
  CallStop stop(context);
  return ReplyDone(core_->DeleteFeedback(stop.token(), request->id()));
}

}  // namespace client::daemon::api
