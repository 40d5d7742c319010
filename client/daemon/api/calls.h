// A call of the control server between gRPC and its work. The work runs on a
// worker (work.h) and may outlive its call (a cancelled call is answered at
// once) as the call may outlive its work (an answer waits for its peer to
// read it): the two share a state, and whichever comes second frees it.
// Answers are written without blocking any thread.
#pragma once

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "client/daemon/api/api_log.h"
#include "client/daemon/server/caller_rights.h"

namespace client::daemon::api {

// What a handler knows of its call.
struct Call {
  // Read once, when the call came; nullopt when its connection's peer
  // credentials could not be read.
  std::optional<server::Caller> caller;
  // Fires once the call has ended: cancelled, its caller gone, or the server
  // stopping. The core's manager calls and transfers under it take it.
  std::stop_token stop;
  // The most a feedback log slice of the call may hold.
  int64_t logBytes = INT64_MAX;
};

template <class Resp>
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  class State {
   public:
    // Answers with `status`, and with *reply when it is OK, unless the call
    // has been answered already; from any thread.
    void Answer(grpc::Status status, Resp* reply) {
      std::lock_guard lock(mu_);
      UnaryCall* call = std::exchange(call_, nullptr);
      if (call == nullptr) return;
      if (status.ok() && reply != nullptr) *call->reply_ = std::move(*reply);
      call->log_.End(status);
      call->Finish(std::move(status));
    }
    std::stop_token stop() const { return stop_.get_token(); }

   private:
    friend class UnaryCall;
    std::mutex mu_;
    UnaryCall* call_ = nullptr;  // until answered
    std::stop_source stop_;
  };

  // reply is gRPC's, valid until OnDone; `place` is kept until then.
  UnaryCall(Resp* reply, ApiLog::Entry log, std::shared_ptr<void> place)
      : reply_(reply), log_(std::move(log)), place_(std::move(place)) {
    state_->call_ = this;
  }
  std::shared_ptr<State> state() const { return state_; }

  void OnCancel() override {
    std::shared_ptr<State> s = state_;
    s->stop_.request_stop();
    s->Answer(grpc::Status::CANCELLED, nullptr);
  }
  void OnDone() override { delete this; }

 private:
  Resp* reply_;
  ApiLog::Entry log_;
  std::shared_ptr<void> place_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class Resp>
class StreamCall final : public grpc::ServerWriteReactor<Resp> {
 public:
  class State {
   public:
    // Queues `msg` behind those not written yet; false once the call has
    // ended or a write failed.
    bool Send(Resp msg) {
      std::lock_guard lock(mu_);
      if (call_ == nullptr || broken_) return false;
      queue_.push_back(std::move(msg));
      if (!writing_) {
        writing_ = true;
        call_->StartWrite(&queue_.front());
      }
      return true;
    }
    // Ends the call with `status` once the queue is written.
    void End(grpc::Status status) {
      std::lock_guard lock(mu_);
      if (call_ == nullptr) return;
      if (writing_ && !broken_) {
        end_ = std::move(status);
        return;
      }
      finishLocked(std::move(status));
    }
    // Whether a message still waits for its peer, or the call has ended.
    bool Busy() {
      std::lock_guard lock(mu_);
      return call_ == nullptr || writing_;
    }
    bool Ended() {
      std::lock_guard lock(mu_);
      return call_ == nullptr;
    }
    std::stop_token stop() const { return stop_.get_token(); }

   private:
    friend class StreamCall;
    void finishLocked(grpc::Status status) {
      StreamCall* call = std::exchange(call_, nullptr);
      call->log_.End(status);
      call->Finish(std::move(status));
    }
    std::mutex mu_;
    StreamCall* call_ = nullptr;  // until finished
    // Written front first; a message stays in place until its write is done.
    std::deque<Resp> queue_;
    bool writing_ = false;
    bool broken_ = false;
    std::optional<grpc::Status> end_;
    grpc::Status cancelled_;
    std::stop_source stop_;
  };

  // `cancelled` is how the call ends when its caller cancels it (or goes, or
  // the server stops).
  StreamCall(ApiLog::Entry log, std::shared_ptr<void> place, grpc::Status cancelled)
      : log_(std::move(log)), place_(std::move(place)) {
    state_->call_ = this;
    state_->cancelled_ = std::move(cancelled);
  }
  std::shared_ptr<State> state() const { return state_; }

  void OnWriteDone(bool ok) override {
    std::shared_ptr<State> s = state_;
    std::lock_guard lock(s->mu_);
    s->queue_.pop_front();
    s->writing_ = false;
    if (s->call_ == nullptr) return;
    if (!ok) {
      // The call is gone: what is queued is dropped, and the next Send fails.
      s->broken_ = true;
      s->queue_.clear();
      if (s->end_.has_value()) s->finishLocked(std::move(*s->end_));
      return;
    }
    if (!s->queue_.empty()) {
      s->writing_ = true;
      this->StartWrite(&s->queue_.front());
    } else if (s->end_.has_value()) {
      s->finishLocked(std::move(*s->end_));
    }
  }
  void OnCancel() override {
    std::shared_ptr<State> s = state_;
    s->stop_.request_stop();
    std::lock_guard lock(s->mu_);
    if (s->call_ != nullptr) s->finishLocked(s->cancelled_);
  }
  void OnDone() override { delete this; }

 private:
  ApiLog::Entry log_;
  std::shared_ptr<void> place_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace client::daemon::api
