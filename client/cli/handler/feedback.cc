/*
 * Sends feedback requests: submit and reply hand back a progress stream, while the others wait for
 * one answer under the unary deadline.
 */
#include "client/cli/handler/call.h"

namespace client::cli::handler {

// Success means only that a stream exists; with no daemon listening, its Outcome carries the
// failure.
Result<std::unique_ptr<FeedbackStream>> Handler::SubmitFeedback(const Feedback::SubmitReq& req) {
  return openFeedback<Feedback::SubmitReq>(&stub::CLI::Stub::SubmitFeedback, req);
}

Result<std::unique_ptr<FeedbackStream>> Handler::ReplyFeedback(const Feedback::ReplyReq& req) {
  return openFeedback<Feedback::ReplyReq>(&stub::CLI::Stub::ReplyFeedback, req);
}

Result<Feedback::List> Handler::ListFeedbacks() { return call(&stub::CLI::Stub::ListFeedbacks, Empty()); }

Result<Feedback> Handler::GetFeedbackById(const std::string& id) {
  Feedback::Id req;
  req.set_id(id);
  return call(&stub::CLI::Stub::GetFeedbackById, req);
}

Result<void> Handler::DeleteFeedback(const std::string& id) {
  Feedback::Id req;
  req.set_id(id);
  // The empty answer is dropped, leaving success or the mapped error.
  return callEmpty(&stub::CLI::Stub::DeleteFeedback, req);
}

}  // namespace client::cli::handler
