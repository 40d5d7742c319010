/*
 * Copies the manager's feedback and file records field by field into the messages of the control
 * interface. Full records and their replies share the helpers for file references and log
 * information, and a record converts its replies one by one in order. Lists hold summaries only,
 * without files, replies or logs. Their copying overload duplicates the input and hands it to the
 * moving one, so both give the same result.
 */
#include "client/daemon/api/convert_feedback.h"

namespace client::daemon::api {

namespace {

// Appends to `out` without clearing it and keeps empty entries, so positions match the input.
template <typename Files>
void copyFiles(const Files& in, google::protobuf::RepeatedPtrField<cli::Feedback_FileRef>* out) {
  for (const auto& f : in) {
    auto* ref = out->Add();
    ref->set_id(f.id());
    ref->set_name(f.name());
  }
}

cli::Feedback_Log toProtoLog(const mgr::Feedback_LogRes& log) {
  cli::Feedback_Log out;
  out.set_expired(log.expired());
  out.set_start_time(log.start_time());
  out.set_end_time(log.end_time());
  return out;
}

}  // namespace

cli::Feedback_Reply feedbackReplyToCLI(const mgr::Feedback_Reply& reply) {
  cli::Feedback_Reply out;
  out.set_created_at(reply.created_at());
  out.set_content(reply.content());
  out.set_from_admin(reply.from_admin());
  copyFiles(reply.files(), out.mutable_files());
  // The check is needed because `mutable_log_info()` creates the sub-message, which would make
  // absent logs look present but empty.
  if (reply.has_log_info()) *out.mutable_log_info() = toProtoLog(reply.log_info());
  return out;
}

cli::Feedback feedbackToCLI(const mgr::Feedback& fb) {
  cli::Feedback out;
  out.set_id(fb.id());
  out.set_created_at(fb.created_at());
  out.set_type(fb.type());
  out.set_content(fb.content());
  out.set_replied(fb.replied());
  copyFiles(fb.files(), out.mutable_files());
  for (const auto& r : fb.replies()) *out.add_replies() = feedbackReplyToCLI(r);
  if (fb.has_log_info()) *out.mutable_log_info() = toProtoLog(fb.log_info());
  return out;
}

cli::Feedback_List toProtoFeedbackList(const mgr::Feedback_List& list) {
  mgr::Feedback_List copy = list;
  // Without `std::move` the named copy would select this same overload again and recurse without
  // end.
  return toProtoFeedbackList(std::move(copy));
}

cli::Feedback_List toProtoFeedbackList(mgr::Feedback_List&& list) {
  cli::Feedback_List out;
  out.mutable_feedbacks()->Reserve(list.feedbacks_size());
  for (auto& s : *list.mutable_feedbacks()) {
    auto* e = out.add_feedbacks();
    // The strings are moved out, so the caller's entries must not be read for their texts
    // afterwards.
    e->set_id(std::move(*s.mutable_id()));
    e->set_created_at(std::move(*s.mutable_created_at()));
    e->set_type(s.type());
    e->set_content(std::move(*s.mutable_content()));
    e->set_replied(s.replied());
  }
  return out;
}

cli::File_Config toProtoFileConfig(const server::FileConfig& cfg) {
  cli::File_Config out;
  out.set_max_file_size(cfg.maxFileSize);
  for (const auto& ext : cfg.supportedExtensions) out.add_supported_extensions(ext);
  return out;
}

mgr::File_DownloadReq_Module fromProtoModule(cli::File_DownloadReq_Module module) {
  return static_cast<mgr::File_DownloadReq_Module>(static_cast<int>(module));
}

}  // namespace client::daemon::api
