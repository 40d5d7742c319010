// The control server's long-running calls, written against small function
// tables so that their message sequences and timing can be tested without a
// daemon: the two feedback progress streams and the tunnel monitor. The
// handlers fill the tables with the core's operations and the call's writer.
#pragma once

#include <grpcpp/server_context.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/daemon/server/server.h"
#include "client/proto/cli.pb.h"
#include "corelib/base/err.h"

namespace client::daemon::api {

// A stop token that fires once the call has ended (the caller cancelled or
// went away, or the server stops), for core operations that take one. The
// synchronous API has no cancellation callback, so a watcher polls.
class CallStop {
 public:
  explicit CallStop(grpc::ServerContextBase* context);
  ~CallStop();
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread watcher_;
};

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

struct MonitorOps {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits up to the time given; true once the call has ended.
  std::function<bool(std::chrono::milliseconds)> waitCancelled;
  std::function<cli::InfoRes()> info;
  std::function<bool(const cli::InfoRes&)> send;
};

// One status message at once, then one a second (due a second after the
// previous tick began, at once when that tick took longer) until the call
// ends or a send fails.
void RunMonitorTunnel(const MonitorOps& ops);

}  // namespace client::daemon::api
