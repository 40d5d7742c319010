/*
 * Drives one gRPC call whose single request is read first and whose answers are queued and written
 * one at a time. The shared state outlives the call object: `call_` is set while the call is open
 * and becomes null exactly once, in finishLocked, so late sends, timers and cancels find it ended
 * and do nothing. The state's mutex orders handlers, timers and gRPC callbacks.
 */
#include "client/daemon/api/calls.h"

namespace client::daemon::api {

bool GateCall::State::sendRaw(grpc::ByteBuffer raw) {
  std::lock_guard lock(mu_);
  if (call_ == nullptr || broken_) return false;
  // The buffer stays at the front of the queue until OnWriteDone, because gRPC may read it until
  // then.
  queue_.push_back(std::move(raw));
  if (!writing_) {
    writing_ = true;
    call_->StartWrite(&queue_.front());
  }
  return true;
}

void GateCall::State::End(grpc::Status status) {
  std::lock_guard lock(mu_);
  if (call_ == nullptr) return;
  // A write is still under way, so the status is kept and OnWriteDone finishes the call once the
  // queue is empty.
  if (writing_ && !broken_) {
    end_ = std::move(status);
    return;
  }
  finishLocked(std::move(status));
}

bool GateCall::State::Busy() {
  std::lock_guard lock(mu_);
  return call_ == nullptr || writing_;
}

bool GateCall::State::Ended() {
  std::lock_guard lock(mu_);
  return call_ == nullptr;
}

void GateCall::State::Keep(std::shared_ptr<void> held) {
  std::lock_guard lock(mu_);
  if (call_ != nullptr) kept_ = std::move(held);
}

// Needs mu_ held and call_ set. The log line is written before Finish, after which the call object
// may be destroyed.
void GateCall::State::finishLocked(grpc::Status status) {
  GateCall* call = std::exchange(call_, nullptr);
  kept_.reset();
  call->log_.End(status);
  call->Finish(std::move(status));
}

GateCall::GateCall(ApiLog::Entry log, std::shared_ptr<void> held, grpc::Status cancelled)
    : log_(std::move(log)), held_(std::move(held)) {
  state_->call_ = this;
  state_->cancelled_ = std::move(cancelled);
}

void GateCall::ReadRequest(Start start, Timers* timers, std::chrono::milliseconds wait) {
  start_ = std::move(start);
  StartRead(&request_);
  // The timer holds the state and not the call, so it may fire after the call is gone.
  timers->At(Timers::Clock::now() + wait, [state = state_] {
    std::lock_guard lock(state->mu_);
    if (state->call_ == nullptr || state->requested_) return;
    // Its place is its user's, and the connection never idles while it
    // waits: kelmarc sends the request with the headers.
    state->finishLocked(grpc::Status(grpc::StatusCode::INTERNAL, "the call ended without its request"));
  });
}

void GateCall::OnReadDone(bool ok) {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lock(s->mu_);
    if (s->call_ == nullptr || s->requested_) return;
    if (!ok) {
      s->finishLocked(grpc::Status(grpc::StatusCode::INTERNAL, "the call ended without its request"));
      return;
    }
    s->requested_ = true;
  }
  // Called without the lock, since the handler may send or end at once and both lock mu_.
  start_(s, &request_);
}

void GateCall::OnWriteDone(bool ok) {
  std::shared_ptr<State> s = state_;
  std::lock_guard lock(s->mu_);
  s->queue_.pop_front();
  s->writing_ = false;
  if (s->call_ == nullptr) return;
  if (!ok) {
    // The call is gone: what is queued is dropped, and the next Send fails.
    s->broken_ = true;
    s->queue_.clear();
    // An end that waited for the queue is carried out now, as no further write will complete.
    if (s->end_.has_value()) s->finishLocked(std::move(*s->end_));
    return;
  }
  if (!s->queue_.empty()) {
    s->writing_ = true;
    StartWrite(&s->queue_.front());
  } else if (s->end_.has_value()) {
    s->finishLocked(std::move(*s->end_));
  }
}

void GateCall::OnCancel() {
  std::shared_ptr<State> s = state_;
  // Before the lock: stop callbacks run inside request_stop and may themselves use the state.
  s->stop_.request_stop();
  std::lock_guard lock(s->mu_);
  if (s->call_ != nullptr) s->finishLocked(s->cancelled_);
}

}  // namespace client::daemon::api
