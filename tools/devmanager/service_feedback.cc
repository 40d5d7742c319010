// File and feedback handlers: uploads and downloads, and the feedback records
// of an account.

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "tools/devmanager/crypto.h"
#include "tools/devmanager/manager_impl.h"
#include "tools/devmanager/service.h"

namespace tools::devmanager {

grpc::Status Service::UploadFile(grpc::ServerContext* ctx, grpc::ServerReader<pb::File>* reader, pb::File::Id* resp) {
  pb::File frame;
  // The outcome is kept rather than acted on, so the call is recorded, and a scripted answer or a
  // session error comes before a complaint about the frame.
  const bool got = reader->Read(&frame);
  m_.Record("UploadFile", ctx, frame);
  if (auto s = m_.Scripted("UploadFile", ctx, resp)) return *s;
  Account* a = nullptr;
  int32_t limit = 0;
  {
    // Held just long enough to check the session and copy the limit. The reads below can take as
    // long as the client likes.
    std::lock_guard lk(m_.mu);
    if (auto st = m_.Session(Impl::AuthOf(ctx), &a); !st.ok()) return st;
    limit = m_.state.global.max_file_size;
  }
  if (!got || !frame.has_metadata()) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.file.metadata_missing",
                "the first frame must carry the metadata");
  }
  // Copied because the loop reads into the same frame object and overwrites it.
  const pb::File::Metadata meta = frame.metadata();
  std::string content;
  std::vector<size_t> chunks;
  while (reader->Read(&frame)) {
    // Records the size of each frame as it arrived, so the stored file keeps how the client split
    // it as well as the joined content.
    chunks.push_back(frame.chunk().size());
    if (frame.has_metadata()) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.file.metadata_repeated", "a second metadata frame");
    }
    content += frame.chunk();
    // A limit of zero or less means no limit. With a limit of 10, a total of 10 bytes passes and
    // 11 is refused, as soon as the frame that crosses it arrives.
    if (limit > 0 && content.size() > static_cast<size_t>(limit)) {
      return Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "shared.file.too_large", "the file is too large");
    }
  }
  const std::string md5 = Md5Hex(content);
  std::string want = meta.md5();
  // Lower-cased so that a client may send its digest in capitals. A missing digest is an empty
  // string, which does not match. The unsigned char parameter matters because tolower is undefined
  // for negative values.
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  if (want != md5) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.file.md5_mismatch",
                fmt::format("md5 {} does not match the content ({})", meta.md5(), md5));
  }
  std::lock_guard lk(m_.mu);
  const std::string id = "file-" + RandomHex(8);
  m_.files[id] = {meta.file_name(), std::move(content), md5, std::move(chunks)};
  resp->set_id(id);
  // The size is read from the stored record because content was moved into it on the line above.
  m_.Log(fmt::format("file {} uploaded as {} ({} bytes)", meta.file_name(), id, m_.files[id].content.size()));
  return grpc::Status::OK;
}

// Plays a scripted answer if one is queued, otherwise sends the stored file. A script that sets
// nothing but a delay slows the call down and then lets the normal path run.
grpc::Status Service::DownloadFile(grpc::ServerContext* ctx, const pb::File::DownloadReq* req,
                                   grpc::ServerWriter<pb::File>* writer) {
  m_.Record("DownloadFile", ctx, *req);
  std::optional<Answer> script = m_.Take("DownloadFile");
  if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
  if (script) {
    for (const auto& msg : script->messages) {
      // A scripted frame goes out as it is, even one the client cannot parse.
      pb::File f;
      if (const auto* file = dynamic_cast<const pb::File*>(msg.get())) {
        f = *file;
      } else {
        f.ParseFromString(msg->SerializeAsString());
      }
      if (!writer->Write(f)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    }
    // Checked after the scripted frames are sent, so a script can deliver part of a file and then
    // hang.
    if (script->stall) {
      m_.Hold(ctx);
      return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
    }
    if (script->error) return *script->error;
    // Scripted frames replace the real file, so the normal path must not add a second metadata
    // frame after them.
    if (!script->messages.empty()) return grpc::Status::OK;
  }
  // A full copy, so that the writes below run without the lock and a change to the stored entry
  // cannot affect a download under way.
  Impl::FileRec file;
  {
    std::lock_guard lk(m_.mu);
    Account* a = nullptr;
    // A token in the request body takes precedence over the one that comes with the call.
    const std::string token = req->access_token().empty() ? Impl::AuthOf(ctx) : req->access_token();
    if (auto st = m_.Session(token, &a); !st.ok()) return st;
    // When the request names a feedback, that record must exist and belong to the caller. Someone
    // else's feedback gives the same NOT_FOUND as a missing one.
    if (req->module() == pb::File::DownloadReq::MODULE_FEEDBACK && !req->module_id().empty()) {
      const bool found = std::any_of(m_.feedbacks.begin(), m_.feedbacks.end(), [&](const Impl::FeedbackRec& f) {
        return f.fb.id() == req->module_id() && f.account_id == a->id;
      });
      if (!found) return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
    }
    auto it = m_.files.find(req->file_id());
    if (it == m_.files.end()) return Fail(grpc::StatusCode::NOT_FOUND, "shared.file.not_found", "no such file");
    file = it->second;
  }
  pb::File meta;
  meta.mutable_metadata()->set_file_name(file.name);
  meta.mutable_metadata()->set_md5(file.md5);
  if (!writer->Write(meta)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  constexpr size_t kChunk = 65536;
  // A file of 150000 bytes goes out as chunks of 65536, 65536 and 18928, because substr stops at
  // the end of the content. An empty file sends its metadata frame and no chunk.
  for (size_t off = 0; off < file.content.size(); off += kChunk) {
    pb::File c;
    c.set_chunk(file.content.substr(off, kChunk));
    if (!writer->Write(c)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  }
  return grpc::Status::OK;
}

// Appends a summary for each id, in the order given. An unknown id is still listed, with exists
// false and no name, so the caller sees which references did not resolve. The result is a snapshot
// from the time of the call.
void Service::FillFiles(const google::protobuf::RepeatedPtrField<std::string>& ids,
                        google::protobuf::RepeatedPtrField<pb::File::Summary>* out) {
  for (const auto& id : ids) {
    auto* s = out->Add();
    s->set_id(id);
    auto it = m_.files.find(id);
    s->set_exists(it != m_.files.end());
    if (it != m_.files.end()) s->set_name(it->second.name);
  }
}

// Copies the time span of a log. Its files are handled apart, by FillFiles.
void Service::FillLog(const pb::Feedback::Log& in, pb::Feedback::LogRes* out) {
  out->set_start_time(in.start_time());
  out->set_end_time(in.end_time());
  out->set_expired(false);
}

// Builds the whole record locally and then adds it to the list under the caller's account id.
grpc::Status Service::CreateFeedback(grpc::ServerContext* ctx, const pb::Feedback::CreateReq* req, pb::Empty* resp) {
  return User("CreateFeedback", ctx, *req, resp, [&](Account& a, const std::string&) {
    Impl::FeedbackRec r;
    r.account_id = a.id;
    r.fb.set_id("fb-" + RandomHex(6));
    r.fb.set_created_at(Rfc3339(Clock::now()));
    r.fb.set_type(req->type());
    r.fb.set_content(req->content());
    FillFiles(req->files(), r.fb.mutable_files());
    if (req->has_log_info()) {
      FillLog(req->log_info(), r.fb.mutable_log_info());
      // FillFiles appends, so the log's files follow the feedback's own files in a single list.
      FillFiles(req->log_info().files(), r.fb.mutable_files());
    }
    // Has to come before the push, which moves r away and would leave its id unusable.
    m_.Log(fmt::format("feedback {} created by {}", r.fb.id(), a.username));
    m_.feedbacks.push_back(std::move(r));
    return grpc::Status::OK;
  });
}

// Returns null both for an unknown id and for another account's record, so callers answer the two
// alike. The pointer leads into m_.feedbacks and must not be kept past a change to that list.
Manager::Impl::FeedbackRec* Service::FindFeedback(const std::string& id, const Account& a) {
  for (auto& f : m_.feedbacks) {
    if (f.fb.id() == id && f.account_id == a.id) return &f;
  }
  return nullptr;
}

// Adds a reply to one of the caller's own feedbacks. Files and log are filled in as in
// CreateFeedback, but into the reply rather than the feedback.
grpc::Status Service::ReplyFeedback(grpc::ServerContext* ctx, const pb::Feedback::CreateReq* req, pb::Empty* resp) {
  return User("ReplyFeedback", ctx, *req, resp, [&](Account& a, const std::string&) {
    Impl::FeedbackRec* f = FindFeedback(req->feedback_id(), a);
    if (f == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
    auto* r = f->fb.add_replies();
    r->set_created_at(Rfc3339(Clock::now()));
    r->set_content(req->content());
    FillFiles(req->files(), r->mutable_files());
    if (req->has_log_info()) {
      FillLog(req->log_info(), r->mutable_log_info());
      FillFiles(req->log_info().files(), r->mutable_files());
    }
    // Replies made through this call come from the account holder, so they are marked as not from
    // an administrator.
    r->set_from_admin(false);
    return grpc::Status::OK;
  });
}

grpc::Status Service::GetFeedbackById(grpc::ServerContext* ctx, const pb::Feedback::Id* req, pb::Feedback* resp) {
  return User("GetFeedbackById", ctx, *req, resp, [&](Account& a, const std::string&) {
    Impl::FeedbackRec* f = FindFeedback(req->id(), a);
    if (f == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
    *resp = f->fb;
    return grpc::Status::OK;
  });
}

// Lists the caller's records in the order they are stored. Replies and files are left out;
// GetFeedbackById returns the full record.
grpc::Status Service::ListFeedbacksUnderAccount(grpc::ServerContext* ctx, const pb::Empty* req,
                                                pb::Feedback::List* resp) {
  return User("ListFeedbacksUnderAccount", ctx, *req, resp, [&](Account& a, const std::string&) {
    for (const auto& f : m_.feedbacks) {
      if (f.account_id != a.id) continue;
      auto* s = resp->add_feedbacks();
      s->set_id(f.fb.id());
      s->set_created_at(f.fb.created_at());
      s->set_type(f.fb.type());
      s->set_content(f.fb.content());
      s->set_replied(f.fb.replied());
    }
    return grpc::Status::OK;
  });
}

// Searches by iterator instead of through FindFeedback, because erase needs one. The files the
// record refers to stay in m_.files.
grpc::Status Service::DeleteFeedback(grpc::ServerContext* ctx, const pb::Feedback::Id* req, pb::Empty* resp) {
  return User("DeleteFeedback", ctx, *req, resp, [&](Account& a, const std::string&) {
    auto it = std::find_if(m_.feedbacks.begin(), m_.feedbacks.end(), [&](const Impl::FeedbackRec& f) {
      return f.fb.id() == req->id() && f.account_id == a.id;
    });
    if (it == m_.feedbacks.end()) {
      return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
    }
    m_.feedbacks.erase(it);
    return grpc::Status::OK;
  });
}

}  // namespace tools::devmanager
