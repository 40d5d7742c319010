// Conversions between the manager's feedback and file records, as the
// daemon core hands them out, and the control interface's messages.
#pragma once

#include "client/daemon/server/server.h"
#include "client/proto/cli.pb.h"

namespace client::daemon::api {

namespace mgr = ::manager::v25::client;

// log_info only when the manager sent one; the files' exists flags stay out.
cli::Feedback feedbackToCLI(const mgr::Feedback& fb);
cli::Feedback_Reply feedbackReplyToCLI(const mgr::Feedback_Reply& reply);
cli::Feedback_List toProtoFeedbackList(const mgr::Feedback_List& list);
// The same, taking the texts out of `list`: a long list is held once, not
// twice, while its answer is built.
cli::Feedback_List toProtoFeedbackList(mgr::Feedback_List&& list);

cli::File_Config toProtoFileConfig(const server::FileConfig& cfg);
// The two sides number the modules alike; unknown numbers pass as they are.
mgr::File_DownloadReq_Module fromProtoModule(cli::File_DownloadReq_Module module);

}  // namespace client::daemon::api
