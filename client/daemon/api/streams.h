// The control server's feedback progress streams, written against a small
// function table so that their message sequences can be tested without a
// daemon. The handlers fill the table with the core's operations and the
// call's sender.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon/server/server.h"
#include "client/proto/cli.pb.h"
#include "corelib/base/err.h"

namespace client::daemon::api {

// What a feedback or a reply carries besides its text.
struct FeedbackFlow {
  bool isReply = false;
  bool withLog = false;
  std::string logStart, logEnd;
  std::vector<std::string> attachPaths;
  // The caller's identity; without it an attachment is refused before its
  // path is touched.
  std::optional<server::Caller> caller;
};

struct FeedbackOps {
  std::function<corelib::Result<void>()> requireLoggedIn;
  std::function<corelib::Result<server::CollectedLogs>(std::string_view start, std::string_view end)> collectLogs;
  // A log slice of the daemon's own, read with its rights.
  std::function<corelib::Result<std::string>(const std::string& path)> uploadLog;
  // A file the caller named, read with the caller's rights.
  std::function<corelib::Result<std::string>(const std::string& path, const server::Caller& caller)>
      uploadAttachment;
  // The submission (or the reply) with the uploaded files' ids.
  std::function<corelib::Result<void>(const std::vector<std::string>& logFileIDs,
                                      const std::vector<std::string>& attachIDs)>
      submit;
  // One progress message to the caller; false when it could not be sent.
  std::function<bool(const cli::Feedback_Progress&)> send;
};

// Sign-in check, the optional log collection (stage 1), one upload per log
// slice and attachment (stages 2 and 3, counted over all of them), the
// submission (stage 4) and its end (stage 5). The first failure ends it; what
// was uploaded stays with the manager, and the collected slice is removed on
// every way out.
corelib::Result<void> RunFeedback(const FeedbackFlow& flow, const FeedbackOps& ops);

}  // namespace client::daemon::api
