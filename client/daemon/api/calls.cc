#include "client/daemon/api/calls.h"

#include <fmt/format.h>

#include <cstdint>

namespace client::daemon::api {

std::optional<grpc::Status> CallGate::Admit(std::optional<uint32_t> user, const Limits& limits, Places* places) {
  if (user == 0u) return std::nullopt;
  places->mine = mine_.Acquire(user, limits.callsPerUser);
  if (places->mine == nullptr) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("too many calls of this user at once (at most {})", limits.callsPerUser));
  }
  places->all = all_.Acquire(std::nullopt, limits.callsAllUsers);
  if (places->all == nullptr) {
    places->mine.reset();
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("too many calls of local users at once (at most {})", limits.callsAllUsers));
  }
  return std::nullopt;
}

// Lives as long as its call: gRPC destroys it once the call's answer is
// written and its thread is free.
class CallThreadsFactory::Count final : public grpc::experimental::Interceptor {
 public:
  Count(const CallThreadsFactory* f, grpc::ServerContextBase* ctx) : f_(f), ctx_(ctx) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      const std::optional<uint32_t> user = f_->peers_->FindUser(ctx_->peer());
      if (user != 0u) {
        slot_ = f_->held_->Acquire(user, SIZE_MAX);
        if (f_->held_->Held(user) > f_->perUser_ && f_->peers_->Unread(ctx_->peer())) {
          // Its answer would wait for good: ended at once, as a cancelled
          // call's answer is not waited for, its thread is free again.
          ctx_->TryCancel();
          f_->over_(user);
        }
      }
    }
    methods->Proceed();
  }

 private:
  const CallThreadsFactory* f_;
  grpc::ServerContextBase* ctx_;
  UserSlots::Slot slot_;
};

grpc::experimental::Interceptor* CallThreadsFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  return new Count(this, info->server_context());
}

RequestWatch::RequestWatch() : watcher_([this](std::stop_token stop) { watch(stop); }) {}

RequestWatch::~RequestWatch() {
  watcher_.request_stop();
  watcher_.join();
}

bool RequestWatch::Read(grpc::ServerContext* context, std::chrono::milliseconds wait,
                        const std::function<bool()>& read) {
  std::pair<std::chrono::steady_clock::time_point, uint64_t> key;
  {
    std::lock_guard lock(mu_);
    key = {std::chrono::steady_clock::now() + wait, next_++};
    waiting_.emplace(key, context);
  }
  changed_.notify_one();
  const bool ok = read();
  // Gone already when the watcher cancelled the call: it erases under the
  // lock, so the context is never touched after this.
  std::lock_guard lock(mu_);
  waiting_.erase(key);
  return ok;
}

void RequestWatch::watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.begin()->first.first <= now) {
      waiting_.begin()->second->TryCancel();
      waiting_.erase(waiting_.begin());
    }
    if (waiting_.empty()) {
      changed_.wait(lock, stop, [this] { return !waiting_.empty(); });
    } else {
      // Woken early only by a call that is due sooner.
      const auto next = waiting_.begin()->first;
      changed_.wait_until(lock, stop, next.first,
                          [this, next] { return waiting_.empty() || waiting_.begin()->first < next; });
    }
  }
}

}  // namespace client::daemon::api
