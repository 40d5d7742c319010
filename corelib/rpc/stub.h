// Typed calls over a Channel, for protobuf messages: what the generated
// stubs (*.rpc.pb.h) are made of.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/rpc/client.h"
#include "corelib/rpc/status.h"

namespace corelib::rpc {

// The status of an answer that does not parse as the schema's message.
Status UnparsableAnswer();
// Whether a call ended with UnparsableAnswer's status.
bool IsUnparsableAnswer(const Status& st);
// The status of a request that could not be serialized.
Status UnserializableRequest();

// A server stream's reader: Read until false, then Finish.
template <typename Resp>
class ClientReader {
 public:
  explicit ClientReader(std::unique_ptr<ClientCall> call) : call_(std::move(call)) {}
  // False at the end, or when a message does not parse (Finish then tells
  // INTERNAL; the call is cancelled).
  bool Read(Resp* msg) {
    if (failed_.has_value()) return false;
    std::string bytes;
    if (!call_->Read(&bytes)) return false;
    if (!msg->ParseFromString(bytes)) {
      failed_ = UnparsableAnswer();
      cancel();
      return false;
    }
    return true;
  }
  Status Finish() {
    Status st = call_->Finish();
    return failed_.has_value() ? *failed_ : st;
  }
  // Set by the stub: cancels the call through its context.
  std::function<void()> cancel = [] {};

 private:
  std::unique_ptr<ClientCall> call_;
  std::optional<Status> failed_;
};

// A client stream's writer: Write the messages, WritesDone, then Finish
// fills the answer given at the start.
template <typename Req>
class ClientWriter {
 public:
  // `parse` reads the answer into the caller's message.
  ClientWriter(std::unique_ptr<ClientCall> call, std::function<bool(const std::string&)> parse)
      : call_(std::move(call)), parse_(std::move(parse)) {}
  bool Write(const Req& msg) {
    std::string bytes;
    if (!msg.SerializeToString(&bytes)) return false;
    return call_->Write(bytes);
  }
  bool WritesDone() { return call_->WritesDone(); }
  Status Finish() {
    call_->WritesDone();
    std::string bytes;
    const bool got = call_->Read(&bytes);
    Status st = call_->Finish();
    if (!st.ok()) return st;
    if (!got || !parse_(bytes)) return UnparsableAnswer();
    return st;
  }

 private:
  std::unique_ptr<ClientCall> call_;
  std::function<bool(const std::string&)> parse_;
};

template <typename Req, typename Resp>
Status BlockingUnaryCall(Channel& ch, std::string_view method, ClientContext* ctx, const Req& req, Resp* resp) {
  std::string out;
  if (!req.SerializeToString(&out)) return UnserializableRequest();
  auto call = ch.StartCall(ctx, method);
  call->Write(out);
  call->WritesDone();
  std::string in;
  const bool got = call->Read(&in);
  Status st = call->Finish();
  if (!st.ok()) return st;
  if (!got || !resp->ParseFromString(in)) return UnparsableAnswer();
  return st;
}

template <typename Req, typename Resp>
void AsyncUnaryCall(Channel& ch, std::string_view method, ClientContext* ctx, const Req& req, Resp* resp,
                    std::function<void(Status)> done) {
  std::string out;
  if (!req.SerializeToString(&out)) {
    done(UnserializableRequest());
    return;
  }
  ch.StartUnary(ctx, method, std::move(out), [resp, done = std::move(done)](Status st, std::string in) {
    if (st.ok() && !resp->ParseFromString(in)) st = UnparsableAnswer();
    done(std::move(st));
  });
}

template <typename Req, typename Resp>
std::unique_ptr<ClientReader<Resp>> ServerStreamCall(Channel& ch, std::string_view method, ClientContext* ctx,
                                                     const Req& req) {
  std::string out;
  auto call = ch.StartCall(ctx, method);
  if (req.SerializeToString(&out)) {
    call->Write(out);
    call->WritesDone();
  } else {
    ctx->TryCancel();
  }
  auto reader = std::make_unique<ClientReader<Resp>>(std::move(call));
  reader->cancel = [ctx] { ctx->TryCancel(); };
  return reader;
}

template <typename Req, typename Resp>
std::unique_ptr<ClientWriter<Req>> ClientStreamCall(Channel& ch, std::string_view method, ClientContext* ctx,
                                                    Resp* resp) {
  return std::make_unique<ClientWriter<Req>>(ch.StartCall(ctx, method),
                                             [resp](const std::string& b) { return resp->ParseFromString(b); });
}

}  // namespace corelib::rpc
