/*
 * Drives one feedback or reply call through its stages, telling the caller about each as it
 * happens. RunFeedback gathers the log slice and the named files into one ordered list,
 * uploadItems turns that list into two id lists, and those ids go to the submission. All outside
 * work runs through the FeedbackOps table, and a progress message that cannot be sent ends the run
 * just like a failed operation.
 */
#include "client/daemon/api/streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace client::daemon::api {

namespace {

struct uploadItem {
  std::string path;
  bool isLog = false;
};

cli::Feedback_Progress progress(cli::Feedback_Progress_Stage stage, std::string message, int64_t current = 0,
                                int64_t total = 0) {
  cli::Feedback_Progress p;
  p.set_stage(stage);
  p.set_message(std::move(message));
  p.set_current(current);
  p.set_total(total);
  return p;
}

// Turns the sender's false into an ordinary error, so a caller who has gone away stops the
// remaining uploads and the submission.
corelib::Result<void> send(const FeedbackOps& ops, const cli::Feedback_Progress& p) {
  if (!ops.send(p)) return corelib::Fail(corelib::Err("send feedback progress: the call has ended"));
  return corelib::Ok();
}

struct uploadedIDs {
  std::vector<std::string> logFileIDs;
  std::vector<std::string> attachIDs;
};

corelib::Result<uploadedIDs> uploadItems(const std::vector<uploadItem>& items,
                                         const std::optional<server::Caller>& caller, const FeedbackOps& ops) {
  uploadedIDs ids;
  const auto total = static_cast<int64_t>(items.size());
  // Counts from 1 because i is also the progress shown: three items give 1/3, 2/3 and 3/3, read
  // from indexes 0 to 2.
  for (int64_t i = 1; i <= total; ++i) {
    const uploadItem& item = items[static_cast<size_t>(i - 1)];
    const std::string base = std::filesystem::path(item.path).filename().string();
    if (auto r = send(ops, progress(cli::Feedback::Progress::STAGE_UPLOADING, fmt::format("uploading {}", base), i,
                                    total));
        !r.has_value()) {
      return corelib::Fail(r.error());
    }
    corelib::Result<std::string> id;
    if (item.isLog) {
      id = ops.uploadLog(item.path);
    } else if (!caller.has_value()) {
      // Decided per item, after its uploading message, so log slices earlier in the list have
      // already been uploaded by then.
      id = corelib::Fail(server::NoCallerIdentityError());
    } else {
      id = ops.uploadAttachment(item.path, *caller);
    }
    if (!id.has_value()) return corelib::Fail(id.error());
    (item.isLog ? ids.logFileIDs : ids.attachIDs).push_back(std::move(*id));
    if (auto r = send(ops, progress(cli::Feedback::Progress::STAGE_UPLOADED, fmt::format("uploaded {}", base), i,
                                    total));
        !r.has_value()) {
      return corelib::Fail(r.error());
    }
  }
  return ids;
}

}  // namespace

corelib::Result<void> RunFeedback(const FeedbackFlow& flow, const FeedbackOps& ops) {
  if (auto r = ops.requireLoggedIn(); !r.has_value()) return r;

  // Removes its folder when this function returns, whichever way.
  server::CollectedLogs logs;
  std::vector<uploadItem> items;
  if (flow.withLog) {
    if (auto r = send(ops, progress(cli::Feedback::Progress::STAGE_COLLECTING_LOG, "collecting local logs"));
        !r.has_value()) {
      return r;
    }
    auto collected = ops.collectLogs(flow.logStart, flow.logEnd);
    if (!collected.has_value()) return corelib::Fail(collected.error());
    // Moved out of this block's scope because the files must still exist when uploadItems reads
    // them further down.
    logs = std::move(*collected);
    for (const auto& p : logs.paths()) items.push_back({p, true});
  }
  for (const auto& p : flow.attachPaths) items.push_back({p, false});

  // With no items the loop does not run: no upload message is sent and both id lists reach the
  // submission empty.
  auto ids = uploadItems(items, flow.caller, ops);
  if (!ids.has_value()) return corelib::Fail(ids.error());

  if (auto r = send(ops, progress(cli::Feedback::Progress::STAGE_CREATING,
                                  flow.isReply ? "submitting reply" : "creating feedback"));
      !r.has_value()) {
    return r;
  }
  if (auto r = ops.submit(ids->logFileIDs, ids->attachIDs); !r.has_value()) return r;
  return send(ops, progress(cli::Feedback::Progress::STAGE_DONE, flow.isReply ? "reply submitted" : "feedback submitted"));
}

}  // namespace client::daemon::api
