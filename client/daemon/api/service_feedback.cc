// File and feedback handlers.

#include "client/daemon/api/service.h"

namespace client::daemon::api {

grpc::Status Service::UploadFile(grpc::ServerContext* /*context*/, const cli::File_UploadReq* /*request*/,
                                 cli::File_Id* /*reply*/) {
  return NotImplemented("UploadFile");
}

grpc::Status Service::DownloadFile(grpc::ServerContext* /*context*/, const cli::File_DownloadReq* /*request*/,
                                   cli::File_DownloadRes* /*reply*/) {
  return NotImplemented("DownloadFile");
}

grpc::Status Service::GetFileConfig(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                    cli::File_Config* /*reply*/) {
  return NotImplemented("GetFileConfig");
}

grpc::Status Service::SubmitFeedback(grpc::ServerContext* /*context*/, const cli::Feedback_SubmitReq* /*request*/,
                                     grpc::ServerWriter<cli::Feedback_Progress>* /*writer*/) {
  return NotImplemented("SubmitFeedback");
}

grpc::Status Service::ReplyFeedback(grpc::ServerContext* /*context*/, const cli::Feedback_ReplyReq* /*request*/,
                                    grpc::ServerWriter<cli::Feedback_Progress>* /*writer*/) {
  return NotImplemented("ReplyFeedback");
}

grpc::Status Service::ListFeedbacks(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                    cli::Feedback_List* /*reply*/) {
  return NotImplemented("ListFeedbacks");
}

grpc::Status Service::GetFeedbackById(grpc::ServerContext* /*context*/, const cli::Feedback_Id* /*request*/,
                                      cli::Feedback* /*reply*/) {
  return NotImplemented("GetFeedbackById");
}

grpc::Status Service::DeleteFeedback(grpc::ServerContext* /*context*/, const cli::Feedback_Id* /*request*/,
                                     cli::Empty* /*reply*/) {
  return NotImplemented("DeleteFeedback");
}

}  // namespace client::daemon::api
