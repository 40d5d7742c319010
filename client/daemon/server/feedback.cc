// Feedback records at the manager, and the log slice a feedback can carry.
// Like the file transfers these hold mu_ only while the call is prepared.

#include "client/daemon/server/server.h"
#include "client/daemon/utils/code_pages.h"

namespace client::daemon::server {

namespace {

// Builds the request for a new feedback as well as for a reply. The two file lists stay apart:
// logFileIDs go into the log part, attachIDs into the request itself. Without withLog the log
// arguments are ignored.
mgr::Feedback_CreateReq CreateReq(const std::string& feedbackID, int64_t fbType, const std::string& content,
                                  bool withLog, const std::string& logStart, const std::string& logEnd,
                                  int64_t logExpireDays, const std::vector<std::string>& logFileIDs,
                                  const std::vector<std::string>& attachIDs) {
  mgr::Feedback_CreateReq req;
  req.set_feedback_id(feedbackID);
  req.set_type(fbType);
  req.set_content(content);
  if (withLog) {
    // mutable_log_info() creates the part by being called, so it stays inside the condition;
    // otherwise a request without logs would still carry an empty log part.
    mgr::Feedback_Log* log = req.mutable_log_info();
    log->set_start_time(logStart);
    log->set_end_time(logEnd);
    log->set_expire_days(logExpireDays);
    for (const std::string& id : logFileIDs) log->add_files(id);
  }
  for (const std::string& id : attachIDs) req.add_files(id);
  return req;
}

}  // namespace

// If the call cannot be prepared, it returns before anything is sent. Once the manager was called,
// releaseMemory runs before the result is checked, so a refused feedback frees memory as well.
corelib::Result<void> Server::SubmitFeedback(std::stop_token stop, int64_t fbType, const std::string& content,
                                             bool withLog, const std::string& logStart, const std::string& logEnd,
                                             int64_t logExpireDays, const std::vector<std::string>& logFileIDs,
                                             const std::vector<std::string>& attachIDs) {
  auto call = prepareUnaryClientCtx(std::move(stop));
  if (!call.has_value()) return corelib::Fail(call.error());
  auto r = callManager(*call, &ManagerStub::CreateFeedback,
                       CreateReq("", fbType, content, withLog, logStart, logEnd, logExpireDays, logFileIDs, attachIDs));
  // The end of the feedback's chain: its log slice and uploads are done.
  releaseMemory();
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

// Works like SubmitFeedback, but names the feedback it answers and passes 0 as the type, since it
// takes no type from its caller.
corelib::Result<void> Server::ReplyToFeedback(std::stop_token stop, const std::string& id, const std::string& content,
                                              bool withLog, const std::string& logStart, const std::string& logEnd,
                                              int64_t logExpireDays, const std::vector<std::string>& logFileIDs,
                                              const std::vector<std::string>& attachIDs) {
  auto call = prepareUnaryClientCtx(std::move(stop));
  if (!call.has_value()) return corelib::Fail(call.error());
  auto r = callManager(*call, &ManagerStub::ReplyFeedback,
                       CreateReq(id, 0, content, withLog, logStart, logEnd, logExpireDays, logFileIDs, attachIDs));
  releaseMemory();
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

corelib::Result<mgr::Feedback_List> Server::ListFeedbacks(std::stop_token stop) {
  auto call = prepareUnaryClientCtx(std::move(stop));
  if (!call.has_value()) return corelib::Fail(call.error());
  // The manager's list or its error is passed on as it is; only a failed preparation is turned
  // into a result here.
  return callManager(*call, &ManagerStub::ListFeedbacksUnderAccount, mgr::Empty());
}

corelib::Result<mgr::Feedback> Server::GetFeedbackById(std::stop_token stop, const std::string& id) {
  auto call = prepareUnaryClientCtx(std::move(stop));
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Feedback_Id req;
  req.set_id(id);
  return callManager(*call, &ManagerStub::GetFeedbackById, req);
}

// The manager's answer is used only to tell success from failure, and its content is dropped
// because the caller gets no value.
corelib::Result<void> Server::DeleteFeedback(std::stop_token stop, const std::string& id) {
  auto call = prepareUnaryClientCtx(std::move(stop));
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Feedback_Id req;
  req.set_id(id);
  auto r = callManager(*call, &ManagerStub::DeleteFeedback, req);
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

// Works on local files only: it makes no manager call and takes no stop token, so a caller cannot
// interrupt it through one. The heap is trimmed whether or not the collection succeeded, while the
// result is still held and so keeps its own memory.
corelib::Result<CollectedLogs> Server::CollectClientLogs(std::string_view logStart, std::string_view logEnd,
                                                         int64_t maxBytes) {
  auto r = CollectLogs(RuntimeLogPath(), TempRoot(), logStart, logEnd, maxBytes);
  utils::TrimHeap();
  return r;
}

}  // namespace client::daemon::server
