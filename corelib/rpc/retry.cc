#include "corelib/rpc/retry.h"

#include <pthread.h>

#include <algorithm>

#include "corelib/rpc/call_state.h"

namespace corelib::rpc::client_detail {

size_t KeepForReplay(CallState& c, std::string&& message) {
  if (!c.committed && c.sentBytes + message.size() <= kReplayBytes) {
    const size_t n = message.size();
    c.sentBytes += n;
    c.sent.push_back(std::move(message));
    return n;
  }
  Shared::Commit(c);
  return 0;
}

void RewindForRetry(CallState& c) {
  c.open = false;
  c.stream = 0;
  c.headersSent = false;
  c.deferred = false;
  if (c.budget != nullptr) c.budget->Release(c.queued + c.sentBytes);
  Shared::ReleaseReady(c);
  c.reader.reset();
  for (auto it = c.sent.rbegin(); it != c.sent.rend(); ++it) c.out.PushFront(std::move(*it));
  c.sent.clear();
  c.sentBytes = 0;
  c.out.Rewind();
  c.queued = 0;
  for (const auto& m : c.out.Messages()) c.queued += m.size();
  c.committed = true;
  c.headerBytes = 0;
  c.responded = false;
  c.httpStatus = 0;
  c.contentType.clear();
  c.grpcStatus.reset();
  c.grpcMessage.clear();
  c.meta.clear();
  c.budget.reset();
  c.owner = nullptr;
  c.conn.reset();
  c.added = false;
}

bool Retrier::Closing() {
  std::lock_guard l(mu_);
  return closing_;
}

void Retrier::Push(std::shared_ptr<CallState> c) {
  {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  cv_.notify_all();
}

void Retrier::Start(std::chrono::milliseconds connectTimeout, Connect connect) {
  if (thread_.joinable()) return;
  connectTimeout_ = connectTimeout;
  connect_ = std::move(connect);
  thread_ = std::thread([this] { loop(); });
}

void Retrier::Stop() {
  {
    std::lock_guard l(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Retrier::loop() {
  pthread_setname_np(pthread_self(), "kelm-h2-retry");
  for (;;) {
    std::vector<std::shared_ptr<CallState>> calls;
    bool closing = false;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closing_ || !calls_.empty(); });
      calls.swap(calls_);
      closing = closing_;
    }
    // The connect waits for the latest deadline among them, or for the
    // channel's connect bound when one has none.
    auto until = SteadyClock::time_point::min();
    bool callDeadline = true;
    {
      std::lock_guard l(callsMu_);
      for (const auto& c : calls) {
        if (c->deadline == SteadyClock::time_point::max()) callDeadline = false;
        until = std::max(until, c->deadline);
      }
    }
    if (!callDeadline) until = SteadyClock::now() + connectTimeout_;
    auto settled = [&] {
      {
        std::lock_guard l(mu_);
        if (closing_) return true;
      }
      std::lock_guard l(callsMu_);
      const auto now = SteadyClock::now();
      return std::all_of(calls.begin(), calls.end(),
                         [&](const auto& c) { return c->ended || c->cancelRequested || now >= c->deadline; });
    };
    Status failed(StatusCode::CANCELLED, "the channel was closed");
    std::shared_ptr<CallHost> conn = closing ? nullptr : connect_(until, callDeadline, settled, &failed);
    if (conn != nullptr) {
      // The connection takes a cancel or a passed deadline as for any call.
      for (const auto& c : calls) conn->Add(c);
    } else {
      std::vector<std::function<void()>> later;
      {
        std::lock_guard l(callsMu_);
        const auto now = SteadyClock::now();
        for (const auto& c : calls) {
          if (c->cancelRequested) {
            Shared::End(c, Status(StatusCode::CANCELLED, "Cancelled"), false, later);
          } else if (now >= c->deadline) {
            Shared::End(c, Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), false, later);
          } else {
            Shared::End(c, failed, false, later);
          }
        }
      }
      for (auto& fn : later) fn();
    }
    if (closing) return;
  }
}

}  // namespace corelib::rpc::client_detail
